// The standard descriptors of vopa_core_r9x. A parent may start the program
// with descriptor 0, 1 or 2 closed; the next descriptor the process opens
// (a DDS socket, a segment, a file) would then take that number, and the log
// and the signal texts would be written into it. main fills each closed one
// with /dev/null first thing, before any other descriptor is opened.
#pragma once

namespace vopa_core {

// Opens /dev/null (read-only for 0, write-only for 1 and 2) on each of the
// three standard descriptors that is closed; open ones are left alone.
// False when one could not be filled.
bool OpenMissingStandardDescriptors();

}  // namespace vopa_core
