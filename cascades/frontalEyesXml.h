// The embedded eye-pair cascade (35x16 window, 19 stages): its whole text in
// the old XML cascade layout, on one line, split into chunks. Joined in order
// the chunks give the text; each chunk is NUL-terminated, read-only, and at
// most 55,000 bytes long. Generated at build time; constant, so any thread may read it.
#pragma once

constexpr int h_frontalEyesXmlCount = 5;
extern const char* const h_frontalEyesXml[h_frontalEyesXmlCount];
