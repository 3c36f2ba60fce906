// The embedded face cascade (20x20 window, 20 stages): its whole text in the
// old XML cascade layout, on one line, split into chunks. Joined in order the
// chunks give the text; each chunk is NUL-terminated, read-only, and at most
// 55,000 bytes long. Generated at build time; constant, so any thread may read it.
#pragma once

constexpr int h_FaceXmlCount = 17;
extern const char* const h_FaceXml[h_FaceXmlCount];
