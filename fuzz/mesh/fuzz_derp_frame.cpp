// Feeds arbitrary bytes to the DERP frame decoder and every payload parser,
// as a relay's stream would arrive at either end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesh/derp/frame.h"
#include "mesh/derp/handshake.h"

namespace derp = kiv::mesh::derp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const derp::PrivateKey server_key = derp::PrivateKey::Generate();
  // The first byte picks how the stream is split, so that frames spanning
  // reads are exercised too.
  size_t chunk = size > 0 ? (data[0] % 17) + 1 : 1;
  derp::FrameDecoder decoder(64 * 1024 + 64);
  std::span<const uint8_t> in(data, size);
  for (size_t off = 0; off < in.size(); off += chunk) {
    decoder.Feed(in.subspan(off, std::min(chunk, in.size() - off)));
    for (;;) {
      auto next = decoder.Next();
      if (!next) return 0;  // an oversized length poisons the stream
      if (!*next) break;
      std::span<const uint8_t> p = (*next)->payload;
      switch ((*next)->type) {
        case derp::FrameType::kServerKey:
          (void)derp::ParseServerKey(p);
          break;
        case derp::FrameType::kClientInfo:
          (void)derp::OpenClientInfo(server_key, p);
          break;
        case derp::FrameType::kSendPacket:
        case derp::FrameType::kRecvPacket:
          if (auto k = derp::ParseKeyedPacket(p)) (void)derp::LooksLikeDisco(k->data);
          break;
        case derp::FrameType::kPeerGone:
          (void)derp::ParsePeerGone(p);
          break;
        case derp::FrameType::kPing:
        case derp::FrameType::kPong:
          (void)derp::ParsePingData(p);
          break;
        case derp::FrameType::kNotePreferred:
          (void)derp::ParseNotePreferred(p);
          break;
        case derp::FrameType::kRestarting:
          (void)derp::ParseRestarting(p);
          break;
        default:
          break;
      }
    }
  }
  return 0;
}
