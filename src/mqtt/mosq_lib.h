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

#include <functional>

namespace tarn {

// Runs `start`, a connect or reconnect call of a client, and returns its result; `tls`
// says whether the client's link uses TLS.
//
// libmosquitto sets up its process-wide TLS state (OpenSSL, a password prompt method) in
// the first connect that reaches a TLS context, without a lock: two clients whose first
// connects overlap both set it up, and one copy is never freed. Until a call has got that
// far (it returned success or a TLS error), TLS calls run one at a time under the lock of
// acquire() and release(); after that, and for plain links always, they run freely. A
// release() starts the guard again, since the last one may tear that state down (a restart
// from a changed file releases every client). The calls only start the link, so the wait
// is short.
int start_connect(bool tls, const std::function<int()>& start);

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
