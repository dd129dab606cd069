/*
 * Holds the single process-wide CodecLibrary in a constinit ProcessState that codec_library()
 * reaches.
 */
#include "codec_library.h"

#include "lifetime/process_state.h"

namespace audiocodec {
namespace {

constinit lifetime::ProcessState<CodecLibrary> library_state;

}  // namespace

CodecLibrary& codec_library() { return library_state.get(); }

}  // namespace audiocodec
