/*
 * Prepares one connection attempt: prepare_security loads the service's certificate and the trust
 * list, asks the server for its endpoints, picks an endpoint and a login, and copies the choice
 * into the client configuration. The order matters, because the encryption setup provides the
 * certificate check that Verifier wraps, and the wrapped check is then run on the chosen
 * endpoint's certificate. Endpoints owns the server's answer, and the chosen endpoint and token
 * point into it until they are copied. The Verifier belongs to the configuration and lives until
 * its clear callback runs. explain_refusal comes after a failed session and shares no state with
 * the rest.
 */
#include "opc/session_security.h"

#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <open62541/client_config_default.h>
#include <open62541/plugin/pki.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "opc/client_config.h"
#include "opc/pki.h"
#include "opc/ua_handles.h"

namespace tarn {

namespace {

namespace fs = std::filesystem;

constexpr const char* none_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
// The policies the service speaks, strongest first.
const char* const kStrength[] = {"Aes256_Sha256_RsaPss", "Basic256Sha256", "Aes128_Sha256_RsaOaep"};

// A UA_String carries a length and no terminating NUL, so the length must be passed along.
std::string text_of(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

// The part after the last '#': a URI ending in "#Basic256Sha256" gives "Basic256Sha256", the form
// the port's policy setting is compared with. A text without '#' comes back whole and then has
// strength 0.
std::string short_policy(const UA_String& uri) {
    const std::string text = text_of(uri);
    const auto hash = text.rfind('#');
    return hash == std::string::npos ? text : text.substr(hash + 1);
}

UA_MessageSecurityMode wire_mode(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::sign: return UA_MESSAGESECURITYMODE_SIGN;
        case SecurityMode::sign_and_encrypt: return UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
        default: return UA_MESSAGESECURITYMODE_NONE;
    }
}

// The mode comes from the server's answer, so a value outside the three known ones must still give
// a text.
const char* mode_text(UA_MessageSecurityMode mode) {
    switch (mode) {
        case UA_MESSAGESECURITYMODE_SIGN: return "Sign";
        case UA_MESSAGESECURITYMODE_SIGNANDENCRYPT: return "SignAndEncrypt";
        case UA_MESSAGESECURITYMODE_NONE: return "None";
        default: return "Invalid";
    }
}

// Ranks by position in kStrength: index 0 gives 3, index 2 gives 1. The 3 in the loop and in the
// result is the length of that table, so all of them change together. "None" also ranks 0.
int strength(const std::string& policy) {
    for (int i = 0; i < 3; ++i) {
        if (policy == kStrength[i]) return 3 - i;
    }
    return 0;  // a policy this service does not speak
}

// The endpoints a server offers, freed with the object.
class Endpoints {
public:
    // The defaults of size and list make this correct when fetch was not called or failed early.
    ~Endpoints() { UA_Array_delete(list, size, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]); }
    // Asks through a temporary client with its own configuration, so the one being prepared is not
    // touched. Call it once per object, since list has room for a single answer to free.
    UA_StatusCode fetch(const std::string& url) {
        UaClientConfig config;
        // Ask over a None channel whatever the server offers for sessions: without this
        // the library looks for an endpoint it could open a session on without security,
        // and a server that keeps None for discovery alone would answer nothing.
        config->endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
        config->endpoint.securityPolicyUri = UA_STRING_ALLOC(none_policy_uri);
        config->endpoint.endpointUrl = UA_STRING_ALLOC(url.c_str());
        UaClientPtr client = config.make_client();
        if (!client) return UA_STATUSCODE_BADOUTOFMEMORY;
        return UA_Client_getEndpoints(client.get(), url.c_str(), &size, &list);
    }
    // begin and end make the object usable in a range-for. Pointers taken from it are valid only
    // while the object lives.
    const UA_EndpointDescription* begin() const { return list; }
    const UA_EndpointDescription* end() const { return list + size; }

private:
    size_t size = 0;
    UA_EndpointDescription* list = nullptr;
};

// Wraps the library's trust-list check: refused server certificates are written to the
// rejected folder with a line telling the operator what to do; trust_all accepts all.
struct Verifier {
    // The library's own verification, taken over by value with its context. Calls to it must pass
    // &inner, so that its functions find their context and not the Verifier.
    UA_CertificateVerification inner;
    std::string port;
    std::string rejected_dir;
    std::string trusted_dir;
    bool trust_all;

    // Static because the library calls it through a plain function pointer; the Verifier is
    // reached through cv->context. Storing and logging do not change the result: the library's
    // status is returned as it was.
    static UA_StatusCode verify(const UA_CertificateVerification* cv, const UA_ByteString* certificate) {
        auto* self = static_cast<Verifier*>(cv->context);
        if (self->trust_all) return UA_STATUSCODE_GOOD;
        const UA_StatusCode status = self->inner.verifyCertificate(&self->inner, certificate);
        if (status == UA_STATUSCODE_GOOD) return status;
        const CertificateName name = certificate_name(*certificate);
        const std::string path = store_rejected(self->rejected_dir, *certificate);
        spdlog::error("OpcClient: port {}: the server's certificate {} [{}] is not trusted ({}); it is in {}: move it "
                      "to {} to trust this server",
                      shown(self->port), shown(name.common_name), name.thumbprint, UA_StatusCode_name(status),
                      path.empty() ? std::string("(could not be written)") : path, self->trusted_dir);
        return status;
    }
    // Passed straight to the wrapped check; trust_all has no effect here.
    static UA_StatusCode verify_uri(const UA_CertificateVerification* cv, const UA_ByteString* certificate,
                                    const UA_String* uri) {
        auto* self = static_cast<Verifier*>(cv->context);
        return self->inner.verifyApplicationURI(&self->inner, certificate, uri);
    }
    static void clear(UA_CertificateVerification* cv) {
        // Owned by the library's configuration from install() on; released here.
        std::unique_ptr<Verifier> self(static_cast<Verifier*>(cv->context));
        // Cleared so that a second call finds null and does nothing.
        cv->context = nullptr;
        if (self && self->inner.clear) self->inner.clear(&self->inner);
    }

    // Puts a Verifier around the configuration's certificate verification.
    static Verifier* install(UA_CertificateVerification& cv, const std::string& port, const std::string& pki_dir,
                             const std::string& trusted_dir, bool trust_all) {
        // The fields are given in declaration order. The copy of cv must be taken before the
        // callbacks are replaced below, otherwise verify would call itself through inner.
        auto self = std::make_unique<Verifier>(Verifier{cv, port, (fs::path(pki_dir) / "rejected").string(),
                                                        trusted_dir, trust_all});
        cv.context = self.get();
        cv.verifyCertificate = &Verifier::verify;
        cv.verifyApplicationURI = &Verifier::verify_uri;
        cv.clear = &Verifier::clear;
        // Ownership goes to cv.context; the returned pointer must not be deleted by the caller.
        return self.release();
    }
};

// The first token policy of the wanted type, or null when the endpoint does not offer that login.
// The result points into ep.
const UA_UserTokenPolicy* token_of(const UA_EndpointDescription& ep, UA_UserTokenType type) {
    for (size_t i = 0; i < ep.userIdentityTokensSize; ++i) {
        if (ep.userIdentityTokens[i].tokenType == type) return &ep.userIdentityTokens[i];
    }
    return nullptr;
}

}  // namespace

bool prepare_security(UA_ClientConfig& config, const OpcPort& port, const std::string& endpoint_url,
                      const std::string& pki_dir, std::string& chosen_text) {
    const SecurityConfig& security = port.security;
    const std::string label = port.name.empty() ? endpoint_url : port.name;

    // Loaded whatever the port's mode is, so an unreadable certificate stops the attempt for mode
    // None too.
    OwnCertificate own;
    std::string error;
    if (!load_own_certificate(pki_dir, security.certificate, security.private_key, own, error)) {
        spdlog::error("OpcClient: port {}: {}", shown(label), shown(error));
        return false;
    }
    const std::string trusted_dir =
        security.trust_dir.empty() ? (fs::path(pki_dir) / "trusted").string() : security.trust_dir;
    // Read at every attempt, so a certificate moved into the folder counts at once.
    const std::vector<DerBytes> trusted = load_trust_list(trusted_dir);
    // Holds borrowed views of the bytes in trusted, which must stay alive until the encryption
    // setup has returned.
    std::vector<UA_ByteString> trust_list;
    for (const auto& c : trusted) trust_list.push_back(c.get());
    UA_StatusCode status = UA_ClientConfig_setDefaultEncryption(&config, own.certificate.get(), own.private_key.get(),
                                                                trust_list.data(), trust_list.size(), nullptr, 0);
    if (status != UA_STATUSCODE_GOOD) {
        spdlog::error("OpcClient: port {}: cannot set up encryption: {}", shown(label), UA_StatusCode_name(status));
        return false;
    }
    // An OPC UA server compares the client's application URI with the one in its certificate, so
    // the URI is taken from the certificate. The old string is freed first.
    UA_String_clear(&config.clientDescription.applicationUri);
    config.clientDescription.applicationUri = UA_STRING_ALLOC(own.application_uri.c_str());
    // Must follow the encryption setup, which creates the verification that is wrapped here.
    Verifier::install(config.certificateVerification, label, pki_dir, trusted_dir, security.trust_all);
    if (security.trust_all) {
        spdlog::warn("OpcClient: port {}: trust_all is set: the server's certificate is not checked", shown(label));
    }

    Endpoints endpoints;
    status = endpoints.fetch(endpoint_url);
    if (status != UA_STATUSCODE_GOOD) {
        spdlog::error("OpcClient: port {}: cannot get the server's endpoints: {}", shown(label),
                      UA_StatusCode_name(status));
        return false;
    }
    const UA_MessageSecurityMode want_mode = wire_mode(security.mode);
    const UA_EndpointDescription* chosen = nullptr;
    std::string offered;
    for (const UA_EndpointDescription& ep : endpoints) {
        const std::string policy = short_policy(ep.securityPolicyUri);
        // Collected before any filter, so the refusal below can name everything the server offers,
        // such as "None/None, Sign/Basic256Sha256".
        offered += (offered.empty() ? "" : ", ") + std::string(mode_text(ep.securityMode)) + "/" + policy;
        if (ep.securityMode != want_mode) continue;
        if (want_mode == UA_MESSAGESECURITYMODE_NONE) {
            // With mode None the port's policy setting is not looked at.
            if (policy != "None") continue;
        } else if (security.policy.empty() ? strength(policy) == 0 : policy != security.policy) {
            continue;
        }
        // Strictly greater, so the first of two equal endpoints stays. If Basic256Sha256 (2) comes
        // first and Aes256_Sha256_RsaPss (3) later, the later one replaces it.
        if (chosen == nullptr || strength(policy) > strength(short_policy(chosen->securityPolicyUri))) chosen = &ep;
    }
    if (chosen == nullptr) {
        spdlog::error("OpcClient: port {}: the server offers no endpoint with mode {} and policy {}; it offers: {}",
                      shown(label), security_mode_name(security.mode),
                      security.policy.empty() ? std::string("(any)") : security.policy, shown(offered, 1000));
        return false;
    }

    const bool username = security.identity == Identity::username;
    const UA_UserTokenPolicy* token =
        token_of(*chosen, username ? UA_USERTOKENTYPE_USERNAME : UA_USERTOKENTYPE_ANONYMOUS);
    if (token == nullptr) {
        spdlog::error("OpcClient: port {}: the server's {} endpoint takes no {} login", shown(label),
                      mode_text(chosen->securityMode), username ? "user name" : "anonymous");
        return false;
    }
    // A token policy without its own security policy uses that of the endpoint. A None endpoint
    // whose user name token names Basic256Sha256 therefore still counts as encrypting the
    // password.
    const std::string token_policy =
        token->securityPolicyUri.length > 0 ? text_of(token->securityPolicyUri) : text_of(chosen->securityPolicyUri);
    const bool token_encrypted = token_policy != none_policy_uri && !token_policy.empty();
    // Signing alone does not hide the password, so only a SignAndEncrypt channel makes up for a
    // token that is not encrypted.
    if (username && !token_encrypted && chosen->securityMode != UA_MESSAGESECURITYMODE_SIGNANDENCRYPT &&
        !security.allow_plain_password) {
        spdlog::error("OpcClient: port {}: the server would take the password of {} only in clear on its {} endpoint; "
                      "the session is refused (set allow_plain_password true to allow it)",
                      shown(label), shown(port.tcp.login), mode_text(chosen->securityMode));
        return false;
    }
    // The server's certificate is used from here on (for the channel or to encrypt the
    // password): it must be trusted before anything is sent with it.
    if ((chosen->securityMode != UA_MESSAGESECURITYMODE_NONE || (username && token_encrypted)) &&
        config.certificateVerification.verifyCertificate(&config.certificateVerification,
                                                         &chosen->serverCertificate) != UA_STATUSCODE_GOOD) {
        // No message here, because Verifier::verify has already logged the refusal.
        return false;
    }

    // Deep copies, since chosen and token point into endpoints, which is freed on return. Each old
    // value is cleared first so that it does not leak.
    UA_EndpointDescription_clear(&config.endpoint);
    UA_EndpointDescription_copy(chosen, &config.endpoint);
    UA_UserTokenPolicy_clear(&config.userTokenPolicy);
    UA_UserTokenPolicy_copy(token, &config.userTokenPolicy);
    config.securityMode = chosen->securityMode;
    UA_String_clear(&config.securityPolicyUri);
    UA_String_copy(&chosen->securityPolicyUri, &config.securityPolicyUri);
    if (username) {
        status = UA_ClientConfig_setAuthenticationUsername(&config, port.tcp.login.c_str(), port.tcp.password.c_str());
        if (status != UA_STATUSCODE_GOOD) return false;
    }
    // Written only on success; on the refusals above the caller's text stays as it was.
    chosen_text = fmt::format("mode {}, policy {}, {} login", mode_text(chosen->securityMode),
                              short_policy(chosen->securityPolicyUri), username ? "user name" : "anonymous");
    return true;
}

// Sorts the status into login and certificate refusals. The certificate hint is given only when
// the port's settings need the pki folder; otherwise nothing is logged for those codes.
void explain_refusal(const OpcPort& port, UA_StatusCode status) {
    const std::string label = port.name.empty() ? port.tcp.url : port.name;
    if (status == UA_STATUSCODE_BADUSERACCESSDENIED || status == UA_STATUSCODE_BADIDENTITYTOKENINVALID ||
        status == UA_STATUSCODE_BADIDENTITYTOKENREJECTED) {
        spdlog::error("OpcClient: port {}: the server refused the login of {}: {}", shown(label),
                      port.security.identity == Identity::username ? shown(port.tcp.login) : shown("(anonymous)"),
                      UA_StatusCode_name(status));
    } else if (status == UA_STATUSCODE_BADSECURITYCHECKSFAILED || status == UA_STATUSCODE_BADCERTIFICATEUNTRUSTED ||
               status == UA_STATUSCODE_BADCERTIFICATEINVALID) {
        if (port.security.needs_pki()) {
            spdlog::error("OpcClient: port {}: the server refused the session ({}); it may not trust this service's "
                          "certificate yet: give it the certificate of the port's pki folder",
                          shown(label), UA_StatusCode_name(status));
        }
    }
}

}  // namespace tarn
