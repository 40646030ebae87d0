// DecodeLZO: a decoder for LZO1X streams (the format that LZO1X-1
// compressors produce), written to be safe on damaged input: it never reads
// past its input nor writes past its output.
//
// Particulars of the legacy files: an initial literal run (first byte > 17)
// must be followed by a match instruction (16 or more); decoding ends at the
// end-of-stream marker, whose length field must be 1; input after the marker
// is ignored.
#pragma once

#include <cstddef>
#include <string>

namespace nimbrel::d7::backend::rux {

enum LzoResult : int {
  kLzoOk = 0,
  kLzoError = -1,         // damaged stream, input or output overrun
  kLzoBadEndMarker = -2,  // end marker with a length field other than 1
};

// Decodes `source_length` bytes into `destination`, which holds
// *destination_length bytes; on success *destination_length is the decoded
// length.
int DecodeLZO(const char* source, size_t source_length, char* destination,
              size_t* destination_length);

// Decodes into a destination of ten times the source length, cut to the
// decoded length (empty on failure). True when something was decoded.
bool DecodeLZO(const std::string& source, std::string* destination);

}  // namespace nimbrel::d7::backend::rux
