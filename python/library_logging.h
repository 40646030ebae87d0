// The module reports to its caller only, through results and exceptions. The
// libraries it builds on would otherwise print to the process's stderr: the
// protobuf runtime (for example about invalid UTF-8 in a damaged seven file)
// and the solver library's logging (warnings before its own initialisation,
// configuration errors that the solver summary reports anyway).
#pragma once

namespace nimbrel::python {

// Drops the libraries' messages below fatal; fatal ones, which end the
// process, are still printed. Changes no result or exception. Call once the
// module has been created.
void SilenceLibraryLogging();

}  // namespace nimbrel::python
