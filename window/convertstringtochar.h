#pragma once

class QString;

// Turns a field's text into a file name for the codec: its UTF-8 bytes and a
// terminator, whatever the locale, in a new block of just that size that the
// caller releases with delete[]. A text with no UTF-8 form (an unpaired
// surrogate) gives the empty string; nullptr when no memory is left.
char* ConvertStringToChar(const QString& Value);
