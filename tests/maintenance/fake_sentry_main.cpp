// The fake error-reporting service as a program for the end-to-end scripts:
// writes its port to PORTFILE, then appends each event body as one line to
// EVENTFILE until it gets SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "tests/maintenance/fake_sentry_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PORTFILE EVENTFILE\n";
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    vexa::maint::testing::FakeSentryServer server;
    std::string eventFile = argv[2];
    server.onRequest([&](const vexa::maint::testing::ReceivedRequest& r) {
        std::ofstream out(eventFile, std::ios::app);
        std::string body = r.body;
        for (char& c : body)
            if (c == '\n') c = ' ';
        out << body << "\n";
    });
    {
        std::ofstream port(std::string(argv[1]) + ".tmp");
        port << server.port() << "\n";
    }
    std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
