// The remote hash-lookup service's stand-in: an HTTPS server on 127.0.0.1 in a process
// of its own, on a port the kernel picks, with a certificate of a test authority.
#pragma once

#include <sys/types.h>

#include <string>

enum class StubBehaviour {
    kReply,     // sends the reply text, then closes
    kSilent,    // reads the request and never answers
    kTrickle,   // sends headers of a long answer, then one byte now and then, forever
    kBlackFor,  // the reply text is a hash: a request that names it is answered with it
                // as the black list, any other with an empty answer
};

// Makes a test certificate authority and a server certificate for IP 127.0.0.1 in the
// directory with the openssl command (its own configuration, not the machine's):
// ca.pem, server.pem, server.key. Empty on success, else what failed.
std::string make_test_certificates(const std::string& dir);

class HttpsStub {
  public:
    // Every request it reads is appended to request_log whole (head and body).
    HttpsStub(const std::string& dir, StubBehaviour behaviour, std::string reply, std::string request_log);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    int port() const { return port_; }  // 0 when the stub did not start

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A whole HTTP/1.1 answer with the status and a JSON body.
std::string http_answer(int status, const std::string& body);
