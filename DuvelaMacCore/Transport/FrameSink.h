// Where the sender pipeline hands each frame's datagrams: the stream server, or a test double.
// Both calls may come from any thread (the encoders' output threads, the pipeline's work queue).
#pragma once

#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela {

class FrameSink {
  public:
    virtual ~FrameSink() = default;

    // A receiver is attached: its video path is ready.
    virtual bool hasReceiver() const = 0;
    // Sends one frame's datagrams (or a resend's) as one batch, each a complete datagram with its
    // header. `paced` spreads a large batch over time; `keyFrame` marks a key frame's datagrams.
    // Without a video connection the datagrams are dropped.
    virtual void sendDatagrams(std::vector<Bytes> datagrams, bool paced, bool keyFrame) = 0;
};

}  // namespace duvela
