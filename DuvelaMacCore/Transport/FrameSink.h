// Where the sender pipeline hands each frame's datagrams: the stream server, or a test double.
// Both calls may come from any thread (the encoders' output threads, the pipeline's work queue).
#pragma once

#include <memory>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela {

// Complete datagrams, header included. Shared, because the pipeline keeps a frame's datagrams for
// repairs while the sink sends them: nobody copies a frame to hand it over.
using SharedDatagrams = std::shared_ptr<const std::vector<Bytes>>;

struct DatagramBatch {
    SharedDatagrams datagrams;
    // Spread over time in groups, so a large batch does not overrun the phone's socket.
    bool paced = false;
    // A key frame's datagrams: their send is logged.
    bool keyFrame = false;
    // A NACK answer or a resend of a tail: it may go out between the groups of a frame being
    // paced, while frames leave in the order they were handed over.
    bool repair = false;
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;

    // A receiver is attached: its video path is ready.
    virtual bool hasReceiver() const = 0;
    // Sends one frame's datagrams (or a repair's) as one batch. Without a video connection the
    // datagrams are dropped.
    virtual void sendDatagrams(DatagramBatch batch) = 0;
};

}  // namespace duvela
