#pragma once

#include <string>

// Turns a field's text into a file name for the conversion layer: its UTF-8
// bytes and a terminator, in a new block of just that size that the caller
// releases with delete[]. A text with no exact UTF-8 form (a lone surrogate)
// gives the empty string; nullptr when no memory is left.
char* ConvertStringToChar(const std::wstring& Value);
