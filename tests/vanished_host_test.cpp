// A host that vanishes: the service accepts the program's connection, then
// the path between them is cut and the service is killed, so neither its
// close nor a reset can reach the program. With nothing to send and no
// keep-alive, the program cannot tell, and keeps watching; process 1 is not
// signalled. Once the path is back, the service's close gets through and the
// watch ends as usual, which shows that the cut was what held it.
//
// Both ends live in a network namespace of their own whose only interface is
// loopback; taking that interface down is the cut.

#include "expect.h"

#include <unistd.h>

#include <memory>

using namespace harness;

namespace {

TEST_F(Watchdog, VanishedHostKeepsTheWatchUntilTheCloseGetsThrough) {
    if (geteuid() != 0)
        SKIP_ON_THIS_MACHINE("needs root for a network namespace");
    PrivateNetwork net;
    if (!net.ok())
        SKIP_ON_THIS_MACHINE("cannot make a network namespace with loopback up here");
    std::unique_ptr<Listener> service;
    net.inside([&] { service = std::make_unique<Listener>(); });

    Launch launch({"127.0.0.1", service->port_text()});
    launch.netns = net.path();
    Session run(launch);
    Connection peer = service->accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());

    ASSERT_TRUE(net.set_loopback(false));
    // What the kernel does for a killed service: close, which sends a FIN
    // that now goes nowhere.
    peer.close_now();
    EXPECT_TRUE(run.still_running_after(milliseconds(3000)));
    EXPECT_FALSE(run.sigterm_seen());

    ASSERT_TRUE(net.set_loopback(true));
    // The close waits for the next retransmission of its FIN, seconds
    // after the cut: no reaction to time.
    expect_watch_ended(run.finish(), std::nullopt);
}

} // namespace
