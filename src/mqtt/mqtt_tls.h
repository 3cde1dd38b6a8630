// TLS to the broker, shared by the publishing client and the command subscribers: applies
// the "tls" settings to a library client and turns the library's TLS complaints into one
// line that names the cause and the file to look at.
//
// Thread contract: a TlsDiagnosis belongs to the client it watches and is used on that
// client's thread (the library calls the log hook from inside its own calls).
#pragma once

#include <string>

#include "config/settings.h"

struct mosquitto;

namespace tarn {

// Applies `tls` to the client before a connection attempt (nothing when not enabled).
// Every file is checked first; false with `error` naming the file and the reason when one
// cannot be read or the library refuses the settings.
// The files are handed over again at every call, so a fixed file counts at the next attempt;
// the version and verification options only while `options_set` is false (the library keeps
// a copy of them per call and frees only the last), which the call then sets.
bool apply_tls(mosquitto* client, const TlsConfig& tls, bool& options_set, std::string& error);

// Collects what the library reports about a failing TLS handshake (installed as the
// client's log hook) and says, after a failed attempt, what went wrong in one sentence.
class TlsDiagnosis {
public:
    // The library's log hook; `self` is the TlsDiagnosis.
    static void on_log(mosquitto* client, void* self, int level, const char* text);
    void note(int level, const char* text);

    // Cause of the last failure for `host`, empty when the library said nothing about TLS.
    std::string cause(const TlsConfig& tls, const std::string& host) const;
    void clear() { last.clear(); }

private:
    std::string last;
};

}  // namespace tarn
