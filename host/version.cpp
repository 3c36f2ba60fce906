// Library version, also exported for hosts.
extern "C" {
extern const double KveltaVersionNumber;
extern const unsigned char KveltaVersionString[];
const double KveltaVersionNumber = 0.1;
const unsigned char KveltaVersionString[] = "kvelta 0.1.0";
}
