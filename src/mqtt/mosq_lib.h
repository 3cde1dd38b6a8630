// Process-wide use count of the mosquitto client library.
//
// The library counts its own init/cleanup calls, but with a plain counter that is not
// guarded against concurrent callers. Here the publisher, every command subscriber and
// test clients each start and release the library from their own threads, so every
// init/cleanup goes through one mutex: the library's counter then stays exact and the
// last holder really releases it.
//
// Thread contract: a MosqLib is owned by one thread at a time; any number of them may
// exist in any threads. Acquire and release are serialised process-wide.
#pragma once

namespace tarn {

class MosqLib {
public:
    MosqLib() = default;
    ~MosqLib() { release(); }
    MosqLib(const MosqLib&) = delete;
    MosqLib& operator=(const MosqLib&) = delete;

    // mosquitto_lib_init under the process-wide lock; returns its result (0 = success).
    // Only a successful call is released again; a second acquire on a holder is a no-op.
    int acquire();
    // mosquitto_lib_cleanup under the same lock, once per successful acquire.
    void release();
    bool held() const { return holding; }

private:
    bool holding = false;
};

}  // namespace tarn
