// A loopback TCP port on which nothing listens, held for the object's life, for tests of
// unreachable servers and providers. The socket is bound without listening, so connects are
// refused, and without SO_REUSEADDR, so no other process (a test running beside this one) can
// take the port meanwhile, as it could a port bound once and released. Used by one thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace QvTest {

class ClosedPort {
public:
    ClosedPort() : socket(io) {
        socket.open(boost::asio::ip::tcp::v4());
        socket.bind({boost::asio::ip::address_v4::loopback(), 0});
    }
    int Port() const { return socket.local_endpoint().port(); }
    // http://127.0.0.1:<port>
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

private:
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
};

}  // namespace QvTest
