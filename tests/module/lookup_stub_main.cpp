// The remote hash-lookup service's stand-in for the end-to-end tests of vexa.so.
//   lookup_stub cainfo                       prints libcurl's CA file and CA directory
//   lookup_stub certs DIR                    makes the test authority and server certificate
//   lookup_stub DIR reply|silent ANSWER LOG  with DIR's certificates, serves ANSWER (a JSON body) to every request,
//                                            or never answers; prints its port once it
//                                            listens, stops on SIGTERM or a closed stdin
//   lookup_stub DIR black-for SHA256 LOG     the same, answering only a lookup of that hash
//                                            as black and every other as unknown
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/module/https_stub.h"

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "cainfo") == 0) {
        CURL* probe = curl_easy_init();
        const char* file = nullptr;
        const char* path = nullptr;
        if (probe == nullptr) return 1;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &path);
        printf("%s\n%s\n", file != nullptr ? file : "", path != nullptr ? path : "");
        curl_easy_cleanup(probe);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "certs") == 0) {
        std::string error = make_test_certificates(argv[2]);
        if (!error.empty()) fprintf(stderr, "lookup_stub: %s\n", error.c_str());
        return error.empty() ? 0 : 1;
    }
    if (argc != 5) {
        fprintf(stderr,
                "usage: lookup_stub cainfo | DIR reply|silent ANSWER LOG | DIR black-for SHA256 LOG\n");
        return 2;
    }
    StubBehaviour behaviour = strcmp(argv[2], "silent") == 0      ? StubBehaviour::kSilent
                              : strcmp(argv[2], "black-for") == 0 ? StubBehaviour::kBlackFor
                                                                  : StubBehaviour::kReply;
    HttpsStub stub(argv[1], behaviour,
                   behaviour == StubBehaviour::kBlackFor ? argv[3] : http_answer(200, argv[3]), argv[4]);
    if (stub.port() == 0) {
        fprintf(stderr, "lookup_stub: the stub did not start\n");
        return 1;
    }
    printf("%d\n", stub.port());
    fflush(stdout);
    // The test holds stdin open for as long as it needs the stub; bounded all the same.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    char byte;
    while (poll(&in, 1, 600000) == 1 && read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
