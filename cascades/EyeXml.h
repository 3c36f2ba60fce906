// The embedded right-eye cascade (18x12 window, 18 stages): its whole text in
// the old XML cascade layout, on one line, split into chunks. Joined in order
// the chunks give the text; each chunk is NUL-terminated, read-only, and at
// most 55,000 bytes long. Generated at build time; constant, so any thread may
// read it. Kept in the library, though detection loads only the face and
// eye-pair cascades.
#pragma once

constexpr int h_EyeXmlCount = 29;
extern const char* const h_EyeXml[h_EyeXmlCount];
