#include "login/core/SorvZlib.h"

#include <zlib.h>

#include "platform/sync/KeptPool.h"

namespace sorvel {
namespace {

// A reset stream gives the same bytes as a new one.
class KeptDeflater {
 public:
  KeptDeflater() { ready_ = ::deflateInit(&z_, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~KeptDeflater() {
    if (ready_) ::deflateEnd(&z_);
  }
  KeptDeflater(const KeptDeflater&) = delete;
  KeptDeflater& operator=(const KeptDeflater&) = delete;

  bool append(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    // A state that could not be set up (no memory) is tried again, as a new one would be.
    if (!ready_) ready_ = ::deflateInit(&z_, Z_DEFAULT_COMPRESSION) == Z_OK;
    if (!ready_ || ::deflateReset(&z_) != Z_OK) return false;
    const size_t start = out.size();
    // deflateBound, not a guess: short or incompressible texts grow under compression.
    const uLong bound = ::deflateBound(&z_, static_cast<uLong>(in.size()));
    if (bound > UINT32_MAX) return false;
    out.resize(start + bound);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data() + start;
    z_.avail_out = static_cast<uInt>(bound);
    if (::deflate(&z_, Z_FINISH) != Z_STREAM_END) {
      out.resize(start);
      return false;
    }
    out.resize(start + z_.total_out);
    return true;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// Not thread_local: a thread's own would be reachable only through that thread, which the leak
// checker may skip at exit (platform/sync/KeptPool.h).
constinit platform::KeptPool<KeptDeflater> gDeflaters;

}  // namespace

bool SorvZlibCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (in.size() > UINT32_MAX) return false;
  const auto deflater = gDeflaters.take();
  return deflater->append(in, out);
}

}  // namespace sorvel
