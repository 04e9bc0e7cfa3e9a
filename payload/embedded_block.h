// The payload block that `pack` wrote into the launcher's image as a section of its own
// (PAYLOAD_SECTION_NAME), and the stream opened over it.
#pragma once

#include "payload/stream_reader.h"

// Opens the PayloadStream over the block in the launcher's own image. A launcher without the section
// (the prebuilt image before packing) fails as one whose block lacks its header.
void openPayloadStream(PayloadStream& stream);
