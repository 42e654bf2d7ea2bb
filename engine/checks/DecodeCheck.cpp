// The decode check: the picture is decoded row by row with libjpeg, and the
// first error or warning ends it.
//
// libjpeg reports failures by calling back into its error manager, which must
// not return; the check leaves the decoder with longjmp. Everything the jump
// passes over is plain C data, and the C++ objects live in frames the jump
// does not leave.
#include <csetjmp>
#include <cstdio>
#include <exception>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "checks/FileStretchReader.h"
#include "karvex/PictureChecks.h"

namespace karvex {
namespace {

struct ErrorManager {
  jpeg_error_mgr manager;  // first, so that libjpeg's pointer is also ours
  std::jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

ErrorManager& ErrorsOf(j_common_ptr info) { return *reinterpret_cast<ErrorManager*>(info->err); }

[[noreturn]] void ErrorExit(j_common_ptr info) {
  ErrorManager& errors = ErrorsOf(info);
  if (errors.manager.msg_code == JERR_NO_BACKING_STORE) {
    std::snprintf(errors.message, sizeof errors.message, "needs more than %lld MiB to decode",
                  static_cast<long long>(kDecodeMemoryLimit >> 20));
  } else {
    (*errors.manager.format_message)(info, errors.message);
  }
  std::longjmp(errors.escape, 1);
}

// A warning (level -1) ends the check like an error; trace messages (level 0
// and up) are ignored.
void EmitMessage(j_common_ptr info, int level) {
  if (level < 0) ErrorExit(info);
}

void OutputMessage(j_common_ptr) {}

// Called while the decoder reads; ends pictures with too many scans.
void LimitScans(j_common_ptr info) {
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kDecodeScanLimit) {
    ErrorManager& errors = ErrorsOf(info);
    std::snprintf(errors.message, sizeof errors.message, "more than %d scans", kDecodeScanLimit);
    std::longjmp(errors.escape, 1);
  }
}

// A libjpeg data source over a FileStretchReader. A failed read is kept in
// `failure` and ends the decoding; the caller rethrows it.
struct FileSource {
  jpeg_source_mgr manager;  // first, as in ErrorManager
  FileStretchReader* reader;
  std::exception_ptr* failure;
  bool start_of_file;
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr info) {
  auto* source = reinterpret_cast<FileSource*>(info->src);
  std::span<const std::uint8_t> chunk;
  bool failed = false;
  try {
    chunk = source->reader->Next();
  } catch (...) {
    *source->failure = std::current_exception();
    failed = true;
  }
  if (failed) ERREXIT(info, JERR_FILE_READ);
  if (chunk.empty()) {
    // As libjpeg's own sources do: no bytes at all is an error; else warn,
    // then offer an end marker.
    if (source->start_of_file) ERREXIT(info, JERR_INPUT_EMPTY);
    static const JOCTET kEndOfImage[] = {0xFF, JPEG_EOI};
    WARNMS(info, JWRN_JPEG_EOF);
    source->manager.next_input_byte = kEndOfImage;
    source->manager.bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
  }
  source->start_of_file = false;
  source->manager.next_input_byte = chunk.data();
  source->manager.bytes_in_buffer = chunk.size();
  return TRUE;
}

void SkipInputData(j_decompress_ptr info, long count) {
  jpeg_source_mgr& source = *info->src;
  while (count > static_cast<long>(source.bytes_in_buffer)) {
    count -= static_cast<long>(source.bytes_in_buffer);
    FillInputBuffer(info);
  }
  if (count > 0) {
    source.next_input_byte += count;
    source.bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

// How the decoder gets its bytes: `attach` sets the source of a created
// decompressor.
struct SourceAttacher {
  void (*attach)(j_decompress_ptr info, void* context);
  void* context;
};

// Runs the decoder from its creation to the end of the picture; false when
// it escaped with an error or warning. Only plain C data lives here.
bool Decode(jpeg_decompress_struct* info, ErrorManager* errors, jpeg_progress_mgr* progress,
            SourceAttacher source) {
  if (setjmp(errors->escape) != 0) return false;
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = static_cast<long>(kDecodeMemoryLimit);
  info->progress = progress;
  source.attach(info, source.context);
  jpeg_read_header(info, TRUE);
  jpeg_start_decompress(info);
  JSAMPARRAY row = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                              info->output_width * info->output_components, 1);
  while (info->output_scanline < info->output_height) jpeg_read_scanlines(info, row, 1);
  jpeg_finish_decompress(info);
  return true;
}

DecodeVerdict RunCheck(SourceAttacher source) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = ErrorExit;
  errors.manager.emit_message = EmitMessage;
  errors.manager.output_message = OutputMessage;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = LimitScans;

  DecodeVerdict verdict;
  verdict.decodes = Decode(&info, &errors, &progress, source);
  if (!verdict.decodes) verdict.message = errors.message;
  jpeg_destroy_decompress(&info);
  return verdict;
}

void AttachMemory(j_decompress_ptr info, void* context) {
  const auto* bytes = static_cast<const std::span<const std::uint8_t>*>(context);
  jpeg_mem_src(info, bytes->data(), static_cast<unsigned long>(bytes->size()));
}

void AttachFile(j_decompress_ptr info, void* context) {
  auto* source = static_cast<FileSource*>(context);
  source->manager.init_source = InitSource;
  source->manager.fill_input_buffer = FillInputBuffer;
  source->manager.skip_input_data = SkipInputData;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = TermSource;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  info->src = &source->manager;
}

}  // namespace

DecodeVerdict CheckDecoding(std::span<const std::uint8_t> picture) {
  return RunCheck({AttachMemory, &picture});
}

DecodeVerdict CheckDecoding(const FileStretch& picture) {
  FileStretchReader reader(picture);
  std::exception_ptr failure;
  FileSource source{};
  source.reader = &reader;
  source.failure = &failure;
  source.start_of_file = true;
  DecodeVerdict verdict = RunCheck({AttachFile, &source});
  if (failure) std::rethrow_exception(failure);
  return verdict;
}

}  // namespace karvex
