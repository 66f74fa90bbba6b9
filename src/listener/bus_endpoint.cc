#include "listener/bus_endpoint.h"

#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener/j1939_abi.h"
#include "output/receive_time.h"

int open_bus_endpoint(const char *interface_name, int32_t pgn_filter, bool timestamps)
{
    // The socket comes first: without J1939 support that is the error worth reporting.
    int fd = open_j1939_socket();
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }

    unsigned index = if_nametoindex(interface_name);
    if (index == 0) {
        std::perror("if_nametoindex");
        close(fd);
        return -1;
    }

    if (!set_receive_options(fd, pgn_filter)) {
        close(fd);
        return -1;
    }
    const int on = 1;
    if (timestamps && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        close(fd);
        return -1;
    }
    enlarge_receive_queue(fd);

    j1939_address_bytes address = make_bind_address(index, pgn_filter);
    if (bind(fd, reinterpret_cast<const sockaddr *>(address.bytes), sizeof address.bytes) < 0) {
        std::perror("bind");
        close(fd);
        return -1;
    }
    return fd;
}

int32_t receive_message(int socket_fd, uint8_t (&buffer)[RECEIVE_BUFFER_SIZE], uint32_t *pgn,
                        uint8_t *source)
{
    // The length goes back to the full record before every call: the kernel shortens it to
    // what it wrote, and a short length would cut the PGN and address from the next record.
    j1939_address_bytes sender{};
    socklen_t sender_length = sizeof sender.bytes;

    ssize_t n = recvfrom(socket_fd, buffer, sizeof buffer, 0,
                         reinterpret_cast<sockaddr *>(sender.bytes), &sender_length);
    if (n < 0)
        return -1;

    read_sender(sender, pgn, source);
    return static_cast<int32_t>(n);
}

int32_t receive_message_at(int socket_fd, uint8_t (&buffer)[RECEIVE_BUFFER_SIZE], uint32_t *pgn,
                           uint8_t *source, timeval *time)
{
    j1939_address_bytes sender{};
    iovec payload = {buffer, sizeof buffer};
    // Linux's J1939 layer puts its own control messages before the time: the destination
    // address and NAME of a message sent to one node, and the priority. Without room for them
    // the time is cut off.
    alignas(
        cmsghdr) unsigned char control[2 * CMSG_SPACE(sizeof(uint8_t)) +
                                       CMSG_SPACE(sizeof(uint64_t)) + CMSG_SPACE(sizeof(timeval))];
    msghdr message{};
    message.msg_name = sender.bytes;
    message.msg_namelen = sizeof sender.bytes;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t n = recvmsg(socket_fd, &message, 0);
    if (n < 0)
        return -1;

    bool stamped = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            std::memcpy(time, CMSG_DATA(c), sizeof *time);
            stamped = true;
        }
    }
    if (!stamped)
        *time = time_now();

    read_sender(sender, pgn, source);
    return static_cast<int32_t>(n);
}

int64_t lost_messages(int socket_fd)
{
    return read_dropped_messages(socket_fd);
}
