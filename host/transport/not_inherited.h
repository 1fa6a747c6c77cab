// Sockets and ports of the host that no program it starts inherits: opened
// close-on-exec (POSIX) or not inheritable (Windows). A driver process must
// hold nothing of the host's: not the console's listening socket, not
// another device's link, not a browser's connection.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#if defined(_WIN32)
#include <boost/asio/detail/socket_types.hpp>  // winsock2.h before windows.h, as Asio needs

#include <type_traits>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace pddll::host::transport {

// Marks an open Asio socket, acceptor or port so (the moment between its
// opening and this call is covered by the spawns, which pass no descriptor
// but the child's own).
template <class IoObject>
void keepFromChildProcesses(IoObject &object) {
    if (!object.is_open()) return;
#if defined(_WIN32)
    const auto handle = object.native_handle();
    if constexpr (std::is_pointer_v<decltype(handle)>) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);  // a port
    } else {                                                   // a socket
        SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<boost::asio::detail::socket_type>(handle)),
                             HANDLE_FLAG_INHERIT, 0);
    }
#else
    const int fd = object.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

// Opens an Asio socket or acceptor for `protocol`, close-on-exec from its
// first moment where the system allows (SOCK_CLOEXEC).
template <class Socket, class Protocol>
void openNotInherited(Socket &socket, const Protocol &protocol, boost::system::error_code &error) {
#if defined(_WIN32)
    socket.open(protocol, error);
    if (!error) keepFromChildProcesses(socket);
#else
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, error);
    if (error) ::close(fd);
#endif
}

// The same, throwing boost::system::system_error as Asio's open() does.
template <class Socket, class Protocol>
void openNotInherited(Socket &socket, const Protocol &protocol) {
    boost::system::error_code error;
    openNotInherited(socket, protocol, error);
    if (error) throw boost::system::system_error(error, "open");
}

}  // namespace pddll::host::transport
