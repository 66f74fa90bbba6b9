// The listener on a real Linux kernel: Debian's stock kernel boots under qemu with its own CAN,
// J1939 and vcan modules, the unchanged program listens on vcan0 while can-utils put traffic on
// the bus, and every case's standard output, standard error and exit status come back out of the
// VM to be compared here, byte for byte, with what they should be.
//
// usage: kernel_j1939_test <program> <cache folder> <work folder> <pipe_stall> [gtest options]

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_files.h"

namespace
{

std::string program_path;
std::string cache_path;
std::string work_path;
std::string pipe_stall_path;

// What happened to one case inside the VM.
struct case_result {
    std::string out;
    std::string err;
    std::string log; // the traffic tools' own output, for the failure report
    int status = -1;
};

struct vm_run {
    bool skipped = false; // a package could not be fetched, off CI: boot_vm.sh said why
    std::string failure;  // empty when the VM ran every case and powered off
    std::string console;  // with its escape codes and carriage returns removed
    std::map<std::string, case_result> results;
};

struct kernel_case {
    const char *name;
    const char *args;    // the listener's arguments
    const char *traffic; // shell commands run in the VM once the listener waits in its receive
    const char *stop;    // signal sent afterwards: INT, TERM, or none
    std::string out;
    std::string err;
    int status;
    // Standard output through a pipe to this reader of vm_init.sh instead of into a file, and
    // the listener run as this user.
    const char *reader = nullptr;
    const char *user = "root";
    // A sysctl setting, name=value, in force while the case runs.
    const char *sysctl = nullptr;
    // Where the listener cannot keep up, out is the line of each message printed, and the
    // rest of the messages sent must be told lost on standard error.
    int sent = 0;
    // Where standard output holds times the host cannot know, this checks it instead of out:
    // "" when it is right, else what is wrong.
    std::string (*check)(const case_result &) = nullptr;
};

const char *BANNER = "Listening for NMEA 2000 messages on vcan0...\n";
const char *CLOSING = "\nExiting.\n";

// One of each kind of frame, in an order that shows nothing is reordered or lost around the
// 11-bit frame: a PDU2 broadcast, a PDU1 to the global address, a PDU1 to node 0x23 (not the
// listener's business unless it is promiscuous), an 11-bit frame, a message of no bytes, and a
// 100-byte broadcast transfer, which the kernel paces at 50 ms a frame.
const char *BUS_TRAFFIC = "cansend vcan0 09F20010#00AB12FF7F0A0BCD\n"
                          "cansend vcan0 18EAFF22#00EE00\n"
                          "cansend vcan0 18EA2345#14F001\n"
                          "cansend vcan0 123#DEADBEEF\n"
                          "cansend vcan0 18EAFF45#\n"
                          "timeout 10 j1939cat -B -i /data/bam.bin vcan0:0x80 :,0x0FF00\n"
                          "sleep 2\n";

const char *JSON_TRAFFIC = "cansend vcan0 09F11223#FF5C3D9CFF7FFFFC\n"
                           "cansend vcan0 09F20010#00AB12FF7F0A0BCD\n";

const char *DESCRIPTIONS = "[PGN_127250]\n"
                           "name = Vessel Heading\n"
                           "field_1 = heading, u, 1, 16, 0.0001, 0, rad\n"
                           "field_2 = deviation, s, 3, 16, 0.0001, 0, rad\n"
                           "[PGN_129029]\n"
                           "name = Position\n"
                           "fast_packet = yes\n"
                           "field_1 = sid, u, 0, 8, 1, 0\n"
                           "field_2 = method, u, 3.4, 4, 1, 0, code\n"
                           "field_3 = tail, u, 9, 8, 1, 0\n";

// The kernel hands fast-packet frames over one by one: a message of 10 bytes in two frames from
// 0x23, with one of 5 bytes in one frame from 0x24 between them.
const char *FAST_PACKET_TRAFFIC = "cansend vcan0 0DF80523#400A073412A5C002\n"
                                  "cansend vcan0 0DF80524#600501020304C5FF\n"
                                  "cansend vcan0 0DF80523#41FFFFFF2AFFFFFF\n";

// A transfer of 5000 bytes between two j1939cat, the second bound to address 0x90: the kernel
// reassembles it because both ends are its own sockets, and hands it whole to the promiscuous
// listener too. j1939cat 2020.11 exits 1 with "truncated" even after a good transfer, so the
// peer's copy is compared instead; the result lands in the log shown on failure.
const char *EXTENDED_TRAFFIC = "timeout 20 j1939cat -r vcan0:0x90 >/tmp/peer.out &\n"
                               "peer=$!\n"
                               "await_receive $peer\n"
                               "timeout 20 j1939cat -i /data/etp.bin vcan0:0x80 :0x90,0x0EF00\n"
                               "sleep 1\n"
                               "kill $peer\n"
                               "wait $peer\n"
                               "cmp /data/etp.bin /tmp/peer.out && echo peer got every byte\n";

// One fixed message over and over, near a full bus's pace (1,900 frames a second at 250 kbit/s)
// for two seconds and more. Under emulation a gap of 0.5 ms takes about a millisecond, so cangen
// sends pairs: 1,300 to 1,500 frames a second measured, with the listener running beside it.
#define FLOOD_FRAMES "4000"
const int FLOOD_SIZE = 4000;
const char *HEADING_FLOOD =
    "cangen vcan0 -g 0.5 -c 2 -n " FLOOD_FRAMES " -e -I 09F11223 -L 8 -D FF5C3D9CFF7FFFFC\n";
const char *ENGINE_FLOOD =
    "cangen vcan0 -g 0.5 -c 2 -n " FLOOD_FRAMES " -e -I 09F20010 -L 8 -D 00AB12FF7F0A0BCD\n";

// Frames 10 ms apart for three seconds, each with its count in its data, while the pipe's reader
// holds the listener blocked in a write for a second: each message printed has the time the
// kernel received its frame, which candump records beside it, and those times keep the bus's
// pace through the stall. A listener that stamped a message when it printed it would show a gap
// of a second, then the queued messages crammed together. candump's log ends in the case's log.
#define STAMPED_FRAMES "300"
const int STAMPED_SIZE = 300;
const char *STAMPED_TRAFFIC = "candump -L vcan0 >/tmp/stamped.log &\n"
                              "recorder=$!\n"
                              "await_call $recorder 7 23 270 271\n"
                              "cangen vcan0 -g 10 -n " STAMPED_FRAMES " -e -I 09F20010 -L 8 -D i\n"
                              "sleep 0.2\n"
                              "kill -INT $recorder\n"
                              "wait $recorder\n"
                              "cat /tmp/stamped.log\n";

std::string check_stamps_through_stall(const case_result &result);

const int BAM_SIZE = 100;
const int EXTENDED_SIZE = 5000;
const int RECEIVE_BUFFER = 4096;

// Counting down, so a byte out of place shows.
std::string bam_payload()
{
    std::string bytes;
    for (int i = 0; i < BAM_SIZE; i++)
        bytes += static_cast<char>(255 - i);
    return bytes;
}

// A period of 251 matches neither the 7-byte packets nor the 256-packet windows of the
// transfer, so a packet put in the wrong place changes the bytes.
std::string extended_payload()
{
    std::string bytes;
    for (int i = 0; i < EXTENDED_SIZE; i++)
        bytes += static_cast<char>(i % 251);
    return bytes;
}

std::string hex_bytes(const std::string &bytes, size_t count)
{
    std::string text;
    char pair[4];

    for (size_t i = 0; i < count && i < bytes.size(); i++) {
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(bytes[i]));
        text += pair;
    }
    return text;
}

std::string repeated(const std::string &text, int count)
{
    std::string all;
    for (int i = 0; i < count; i++)
        all += text;
    return all;
}

std::vector<kernel_case> kernel_cases()
{
    std::string pdu2 = "PGN: 127488  SRC: 16   LEN: 8    DATA: 00 AB 12 FF 7F 0A 0B CD \n";
    std::string global = "PGN: 59904   SRC: 34   LEN: 3    DATA: 00 EE 00 \n";
    std::string other_node = "PGN: 59904   SRC: 69   LEN: 3    DATA: 14 F0 01 \n";
    std::string empty = "PGN: 59904   SRC: 69   LEN: 0    DATA: \n";
    std::string bam =
        "PGN: 65280   SRC: 128  LEN: 100  DATA: " + hex_bytes(bam_payload(), BAM_SIZE) + "\n";
    std::string cut =
        "PGN: 61184   SRC: 128  LEN: 4096  DATA: " + hex_bytes(extended_payload(), RECEIVE_BUFFER) +
        "\n";
    std::string described = "{\n"
                            "  \"pgn\": 127250,\n"
                            "  \"description\": \"Vessel Heading\",\n"
                            "  \"sourceAddress\": 35,\n"
                            "  \"payloadLength\": 8,\n"
                            "  \"fields\": {\n"
                            "    \"heading\": 1.5708,\n"
                            "    \"deviation\": -0.0100\n"
                            "  }\n"
                            "}\n";
    std::string undescribed = "{\n"
                              "  \"pgn\": 127488,\n"
                              "  \"sourceAddress\": 16,\n"
                              "  \"payloadLength\": 8,\n"
                              "  \"fields\": {\n"
                              "\n"
                              "  }\n"
                              "}\n";
    std::string reassembled = "{\n"
                              "  \"pgn\": 129029,\n"
                              "  \"description\": \"Position\",\n"
                              "  \"sourceAddress\": 36,\n"
                              "  \"payloadLength\": 5,\n"
                              "  \"fields\": {\n"
                              "    \"sid\": 1.0000,\n"
                              "    \"method\": 0.0000\n"
                              "  }\n"
                              "}\n"
                              "{\n"
                              "  \"pgn\": 129029,\n"
                              "  \"description\": \"Position\",\n"
                              "  \"sourceAddress\": 35,\n"
                              "  \"payloadLength\": 10,\n"
                              "  \"fields\": {\n"
                              "    \"sid\": 7.0000,\n"
                              "    \"method\": 10.0000,\n"
                              "    \"tail\": 42.0000\n"
                              "  }\n"
                              "}\n";
    std::string quiet = std::string(BANNER) + CLOSING;

    return {
        {"every_message", "vcan0", BUS_TRAFFIC, "INT",
         BANNER + pdu2 + global + other_node + empty + bam + CLOSING, "", 0},
        {"pgn_127488", "vcan0 -p 127488", BUS_TRAFFIC, "INT", BANNER + pdu2 + CLOSING, "", 0},
        {"pgn_59904", "vcan0 -p 59904", BUS_TRAFFIC, "INT",
         BANNER + global + other_node + empty + CLOSING, "", 0},
        {"json", "vcan0 -j -c /data/n2k-devices.conf", JSON_TRAFFIC, "INT",
         BANNER + described + undescribed + CLOSING, "", 0},
        {"fast_packet", "vcan0 -j -c /data/n2k-devices.conf", FAST_PACKET_TRAFFIC, "INT",
         BANNER + reassembled + CLOSING, "", 0},
        {"extended_transfer", "vcan0", EXTENDED_TRAFFIC, "TERM", BANNER + cut + CLOSING, "", 0},
        {"interface_down", "vcan0", "ip link set vcan0 down\n", "none", quiet,
         "recvfrom: Network is down\n", 1},
        {"sigint_while_waiting", "vcan0", ":\n", "INT", quiet, "", 0},
        {"sigterm_while_waiting", "vcan0", ":\n", "TERM", quiet, "", 0},
        {"no_such_interface", "nosuch0", ":\n", "none", "", "if_nametoindex: No such device\n", 1},
        {"not_a_can_interface", "lo", ":\n", "none", "", "bind: No such device\n", 1},
        // The forced 8 MiB queue holds what comes while standard output stalls for a second.
        {"stdout_stalled", "vcan0 -j -c /data/n2k-devices.conf", HEADING_FLOOD, "TERM",
         BANNER + repeated(described, FLOOD_SIZE) + CLOSING, "", 0, "stalling_reader"},
        // So does the queue of a user who may not force it, once the administrator raises the
        // cap as the manual says.
        {"stdout_stalled_raised_cap", "vcan0 -j -c /data/n2k-devices.conf", HEADING_FLOOD, "TERM",
         BANNER + repeated(described, FLOOD_SIZE) + CLOSING, "", 0, "stalling_reader", "nobody",
         "net.core.rmem_max=8388608"},
        // Output slower than the bus overflows any queue, here the one of a user who may not
        // force it past net.core.rmem_max: every message is printed or told lost.
        {"stdout_slower_than_the_bus", "vcan0", ENGINE_FLOOD, "TERM", pdu2, "", 1, "slow_reader",
         "nobody", nullptr, FLOOD_SIZE},
        // The messages that queue up while the listener is blocked keep the times they arrived.
        {"stamps_through_a_stall", "vcan0 -t", STAMPED_TRAFFIC, "TERM", "", "", 0,
         "pipe_stalling_reader", "root", nullptr, 0, check_stamps_through_stall},
    };
}

// A frame put on the bus, and the line that a raw listener of the whole bus prints for it ("" for
// none, or for a frame that only completes a message with a later one).
struct bus_step {
    std::string command;
    std::string line;
};

// Traffic recorded with candump -L (and tcpdump) while a listener for each of listeners hears
// it live; each listener then reads the recordings with -r.
struct recording {
    const char *name;
    std::vector<bus_step> steps;
    // A name for the test and the listener's arguments.
    std::vector<std::pair<std::string, std::string>> listeners;
};

const char *SHIPPED_DESCRIPTIONS_IN_VM = "/data/shipped-n2k-devices.conf";

std::string unhex(const char *hex)
{
    std::string bytes;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        bytes += static_cast<char>(std::strtoul(pair, nullptr, 16));
    }
    return bytes;
}

std::string cansend(uint32_t id, const std::string &data)
{
    char text[32];
    std::snprintf(text, sizeof text, "cansend vcan0 %08X#", id);
    std::string command = text;
    for (char byte : data) {
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned char>(byte));
        command += text;
    }
    return command + "\n";
}

// The PGN of a 29-bit identifier; a PDU1 PGN's low byte is the destination, which the J1939
// layer clears.
uint32_t pgn_of(uint32_t id)
{
    uint32_t pgn = (id >> 8) & 0x3FFFF;
    if (((pgn >> 8) & 0xFF) < 240)
        pgn &= ~0xFFu;
    return pgn;
}

std::string raw_line(uint32_t pgn, uint32_t source, const std::string &payload)
{
    char head[64];
    std::snprintf(head, sizeof head, "PGN: %-7u SRC: %-4u LEN: %-4zu DATA: ", pgn, source,
                  payload.size());
    return head + hex_bytes(payload, payload.size()) + "\n";
}

// A frame that the J1939 layer delivers as itself.
bus_step single(uint32_t id, const std::string &data)
{
    return {cansend(id, data), raw_line(pgn_of(id), id & 0xFF, data)};
}

// A frame that never reaches a J1939 socket.
bus_step unseen(const std::string &command)
{
    return {command, ""};
}

// The frames of an NMEA 2000 fast-packet message: each reaches the listener as itself.
std::vector<bus_step> fast_packet(uint32_t id, int sequence, const std::string &payload)
{
    std::vector<bus_step> steps;
    std::string first = std::string(1, static_cast<char>(sequence << 5)) +
                        static_cast<char>(payload.size()) + payload.substr(0, 6);
    steps.push_back(single(id, first));
    for (size_t at = 6, frame = 1; at < payload.size(); at += 7, frame++) {
        std::string data =
            std::string(1, static_cast<char>((sequence << 5) | frame)) + payload.substr(at, 7);
        data.resize(8, '\xFF');
        steps.push_back(single(id, data));
    }
    return steps;
}

// A J1939 broadcast transfer (BAM) by hand: the announcement and the numbered packets, which
// the J1939 layer turns into one message of the whole payload on the last packet.
std::vector<bus_step> broadcast_transfer(uint32_t source, uint32_t pgn, const std::string &payload,
                                         uint32_t priority = 6)
{
    size_t packets = (payload.size() + 6) / 7;
    std::string announcement = {'\x20',
                                static_cast<char>(payload.size() & 0xFF),
                                static_cast<char>(payload.size() >> 8),
                                static_cast<char>(packets),
                                '\xFF',
                                static_cast<char>(pgn & 0xFF),
                                static_cast<char>((pgn >> 8) & 0xFF),
                                static_cast<char>(pgn >> 16)};
    std::vector<bus_step> steps = {
        unseen(cansend(priority << 26 | 0xECFF00 | source, announcement))};
    for (size_t packet = 1; packet <= packets; packet++) {
        std::string data =
            std::string(1, static_cast<char>(packet)) + payload.substr((packet - 1) * 7, 7);
        data.resize(8, '\xFF');
        steps.push_back(unseen(cansend(priority << 26 | 0xEBFF00 | source, data)));
    }
    steps.back().line = raw_line(pgn, source, payload);
    return steps;
}

// a's steps with b's between them, one by one, and the rest of the longer at the end.
std::vector<bus_step> interleave(const std::vector<bus_step> &a, const std::vector<bus_step> &b)
{
    std::vector<bus_step> steps;
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
        if (i < a.size())
            steps.push_back(a[i]);
        if (i < b.size())
            steps.push_back(b[i]);
    }
    return steps;
}

void append(std::vector<bus_step> &steps, const std::vector<bus_step> &more)
{
    steps.insert(steps.end(), more.begin(), more.end());
}

// Something of every kind a boat's bus carries, in one go: two fast-packet messages whose frames
// interleave, with single frames, an 11-bit frame and a remote frame among them; PDU1 messages to
// everyone and to one node; a message of no bytes; two broadcast transfers at once, one of a PDU1
// PGN; and a transfer between two other nodes, whose frames arrive as themselves.
std::vector<bus_step> whole_bus_traffic()
{
    std::string position = unhex("01E74E80F0FA2C0000A0C5E3E17A0700C09B6F1C59F5FE00E87648170000"
                                 "0010FC0C64009600A0B4FFFF00");
    std::string heading = unhex("0084019C07FFFFFD");

    std::vector<bus_step> fast = interleave(fast_packet(0x0DF80523, 2, position),
                                            fast_packet(0x0DF80524, 5, heading + "\x42"));
    fast.insert(fast.begin() + 3, single(0x09F11223, unhex("FF5C3D9CFF7FFFFC")));
    fast.insert(fast.begin() + 5, unseen("cansend vcan0 123#DEADBEEF\n"));
    fast.insert(fast.begin() + 8, unseen("cansend vcan0 18EAFF22#R\n"));

    std::vector<bus_step> steps = fast;
    append(steps, {single(0x18EAFF22, unhex("00EE00")), single(0x18EA2345, unhex("14F001")),
                   single(0x0CEF2310, unhex("3F9F01020304FFFF")), single(0x18EAFF45, "")});

    std::string counting;
    for (int i = 0; i < 30; i++)
        counting += static_cast<char>(0xA0 + i);
    append(steps, interleave(broadcast_transfer(0x80, 65280,
                                                unhex("0102030405060708090A0B0C0D"
                                                      "0E0F1011121314")),
                             broadcast_transfer(0x81, 61184, counting)));

    append(steps, {single(0x18EC2310, unhex("100E0002FF00EF00")),
                   single(0x18EB2310, unhex("0111121314151617")),
                   single(0x18EB2310, unhex("0218191A1B1C1DFF")),
                   single(0x09F20010, unhex("00AB12FF7F0A0BCD"))});
    return steps;
}

// A frame, in candump's notation, that reaches no listener as itself.
bus_step sent(const char *frame)
{
    return unseen(std::string("cansend vcan0 ") + frame + "\n");
}

// Broadcast transfers that go wrong, each from a sender of its own, which the J1939 layer drops:
// a packet out of order, one missing, fewer than 9 bytes announced, a packet count that is not
// the size's, a last packet cut short, packets with no announcement, an RTS to everyone. And
// some it keeps: another priority, the data page bit, a reserved byte that is not 0xFF, and one
// followed by a packet too many, which is ignored.
std::vector<bus_step> broken_transfers_traffic()
{
    std::string twenty = unhex("0102030405060708090A0B0C0D0E0F1011121314");

    std::vector<bus_step> steps = {
        sent("18ECFF91#20140003FF00FF00"), sent("18EBFF91#0101020304050607"),
        sent("18EBFF91#030F1011121314FF"), sent("18EBFF91#0208090A0B0C0D0E"),

        sent("18ECFF92#20140003FF00FF00"), sent("18EBFF92#0101020304050607"),
        sent("18EBFF92#030F1011121314FF"),

        sent("18ECFF94#20080002FF00FF00"), sent("18EBFF94#0101020304050607"),
        sent("18EBFF94#0208FFFFFFFFFFFF"),

        sent("18ECFF95#20140004FF00FF00"), sent("18EBFF95#0101020304050607"),
        sent("18EBFF95#0208090A0B0C0D0E"), sent("18EBFF95#030F1011121314FF"),

        sent("18ECFF96#20140003FF00FF00"), sent("18EBFF96#0101020304050607"),
        sent("18EBFF96#0208090A0B0C0D0E"), sent("18EBFF96#030F10111213"),

        sent("18EBFF98#0101020304050607"),

        sent("18ECFF99#10140003FF00FF00"), sent("18EBFF99#0101020304050607"),
        sent("18EBFF99#0208090A0B0C0D0E"), sent("18EBFF99#030F1011121314FF"),
    };
    std::vector<bus_step> kept = broadcast_transfer(0x90, 65280, twenty);
    kept.push_back(sent("18EBFF90#040F1011121314FF"));
    append(steps, kept);

    append(steps, broadcast_transfer(0x9A, 65280, twenty, 3));
    append(steps, broadcast_transfer(0x9B, 130816, twenty));
    kept = broadcast_transfer(0x9C, 65280, twenty);
    kept[0] = sent("18ECFF9C#20140003AA00FF00");
    append(steps, kept);
    steps.push_back(single(0x09F20010, unhex("00AB12FF7F0A0BCD")));
    return steps;
}

std::vector<recording> recordings()
{
    std::string json = std::string("-j -c ") + SHIPPED_DESCRIPTIONS_IN_VM;
    return {
        {"whole_bus",
         whole_bus_traffic(),
         {{"raw", "vcan0"},
          {"raw_times", "vcan0 -t"},
          {"json", "vcan0 " + json},
          {"json_times", "vcan0 -t " + json},
          {"pgn_59904_times", "vcan0 -t -p 59904"}}},
        {"broken_transfers",
         broken_transfers_traffic(),
         {{"raw", "vcan0"}, {"raw_times", "vcan0 -t"}}},
    };
}

std::string traffic_function(const std::string &commands)
{
    return "traffic()\n{\n" + commands + "}\n";
}

std::string recordings_script(const std::vector<recording> &all)
{
    std::string script;

    for (const recording &r : all) {
        std::string commands;
        for (const bus_step &step : r.steps)
            commands += step.command;
        script += traffic_function(commands);
        script += std::string("run_recording ") + r.name;
        for (const auto &listener : r.listeners)
            script += " '" + listener.second + "'";
        script += "\n\n";
    }
    return script;
}

std::string cases_script(const std::vector<kernel_case> &cases)
{
    std::string script;

    for (const kernel_case &c : cases) {
        script += traffic_function(c.traffic);
        std::string setting = c.sysctl != nullptr ? c.sysctl : "";
        std::string setting_name = setting.substr(0, setting.find('='));
        if (!setting.empty())
            script +=
                "was=$(sysctl -n " + setting_name + ")\nsysctl -w " + setting + " >/dev/null\n";
        if (c.reader != nullptr)
            script += std::string("run_reader_case ") + c.name + " " + c.stop + " " + c.reader +
                      " " + c.user + " " + c.args + "\n";
        else
            script += std::string("run_case ") + c.name + " " + c.stop + " " + c.args + "\n";
        if (!setting.empty())
            script += "sysctl -w " + setting_name + "=\"$was\" >/dev/null\n";
        script += "\n";
    }
    return script;
}

// boot_vm.sh's status, and this program's, when the packages cannot be had offline.
constexpr int BOOT_SKIPPED = 77;

// Returns the script's exit status, or -1 when it could not be run.
int run_boot_script()
{
    std::string script = std::string(N2K_KERNEL_TEST_DIR) + "/boot_vm.sh";
    pid_t child = fork();

    if (child < 0)
        return -1;
    if (child == 0) {
        execl("/bin/bash", "bash", script.c_str(), program_path.c_str(), cache_path.c_str(),
              work_path.c_str(), pipe_stall_path.c_str(), static_cast<char *>(nullptr));
        std::perror("execl /bin/bash");
        _exit(127);
    }

    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Drops the terminal control sequences that SeaBIOS and the kernel put on the console.
std::string clean_console(const std::string &raw)
{
    std::string text;

    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '\r')
            continue;
        if (c != '\x1b') {
            text += c;
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;
            while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~'))
                i++;
        } else {
            i++;
        }
    }
    return text;
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool base64_decode(const std::string &text, std::string &bytes)
{
    unsigned bits = 0;
    int count = 0;

    bytes.clear();
    for (char c : text) {
        if (c == '=' || c == '\n' || c == ' ')
            continue;
        int value = base64_value(c);
        if (value < 0)
            return false;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;

    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// A result reads "@@case NAME", "@@stdout", base64 lines, "@@stderr", ..., "@@log", ...,
// "@@status N", "@@end NAME".
std::string parse_results(const std::string &console, std::map<std::string, case_result> &results)
{
    std::vector<std::string> lines = split_lines(console);
    std::string name;
    std::map<std::string, std::string> sections;
    std::string *section = nullptr;
    int status = -1;

    for (const std::string &line : lines) {
        if (line.rfind("@@case ", 0) == 0) {
            name = line.substr(7);
            sections.clear();
            section = nullptr;
            status = -1;
        } else if (name.empty()) {
            continue;
        } else if (line == "@@stdout" || line == "@@stderr" || line == "@@log") {
            section = &sections[line.substr(2)];
        } else if (line.rfind("@@status ", 0) == 0) {
            status = std::atoi(line.c_str() + 9);
        } else if (line == "@@end " + name) {
            case_result result;
            if (!base64_decode(sections["stdout"], result.out) ||
                !base64_decode(sections["stderr"], result.err) ||
                !base64_decode(sections["log"], result.log))
                return "the result of case " + name + " is garbled on the console";
            result.status = status;
            results[name] = result;
            name.clear();
        } else if (section != nullptr) {
            *section += line + "\n";
        }
    }
    return "";
}

std::string console_tail(const std::string &console, size_t count)
{
    std::vector<std::string> lines = split_lines(console);
    size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string tail;

    for (size_t i = first; i < lines.size(); i++)
        tail += "  | " + lines[i] + "\n";
    return tail;
}

vm_run boot_and_run()
{
    vm_run run;
    std::string guest = work_path + "/guest";
    std::error_code error;

    std::filesystem::remove_all(guest, error);
    std::filesystem::create_directories(guest + "/data", error);
    if (error) {
        run.failure = "cannot make " + guest + ": " + error.message();
        return run;
    }
    try {
        write_file(guest + "/cases.sh",
                   cases_script(kernel_cases()) + recordings_script(recordings()));
        write_file(guest + "/data/n2k-devices.conf", DESCRIPTIONS);
        write_file(guest + SHIPPED_DESCRIPTIONS_IN_VM, read_file(N2K_SHIPPED_DESCRIPTIONS));
        write_file(guest + "/data/bam.bin", bam_payload());
        write_file(guest + "/data/etp.bin", extended_payload());
    } catch (const std::runtime_error &e) {
        run.failure = e.what();
        return run;
    }

    int status = run_boot_script();
    if (status == BOOT_SKIPPED) {
        run.skipped = true;
        return run;
    }
    run.console = clean_console(read_file_or_empty(work_path + "/console.log"));
    if (status != 0) {
        run.failure =
            "boot_vm.sh failed (status " + std::to_string(status) + "); its messages are above";
        return run;
    }

    run.failure = parse_results(run.console, run.results);
    if (!run.failure.empty())
        return run;
    // The recordings themselves, to look at when a run on them differs.
    for (const recording &r : recordings()) {
        auto found = run.results.find(std::string(r.name) + "_recording");
        if (found == run.results.end())
            continue;
        try {
            write_file(work_path + "/" + r.name + ".log", found->second.out);
            write_file(work_path + "/" + r.name + ".pcap", found->second.err);
        } catch (const std::runtime_error &e) {
            run.failure = e.what();
            return run;
        }
    }
    if (run.console.find("@@done complete") == std::string::npos) {
        std::string::size_type done = run.console.find("@@done ");
        if (done != std::string::npos)
            run.failure = "the VM stopped early: " +
                          run.console.substr(done + 7, run.console.find('\n', done) - done - 7);
        else
            run.failure = "the VM never finished its cases";
    }
    return run;
}

const vm_run &the_run()
{
    static vm_run run = boot_and_run();
    return run;
}

// Shows non-printing bytes, and cuts a long line to the part around column.
std::string show_line(const std::string &line, size_t column)
{
    const size_t WIDTH = 120;
    std::string text;
    size_t first = 0;
    char code[8];

    if (line.size() > WIDTH && column > WIDTH / 2)
        first = column - WIDTH / 2;
    if (first > 0)
        text += "[" + std::to_string(first) + " bytes]...";
    for (size_t i = first; i < line.size() && i < first + WIDTH; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            text += code;
        } else {
            text += static_cast<char>(c);
        }
    }
    if (line.size() > first + WIDTH)
        text += "...[" + std::to_string(line.size() - first - WIDTH) + " bytes]";
    return text;
}

// A line diff: the lines both texts share at their start and end are left out but for a little
// context, then what only the expected text has (-) and what only the actual one has (+).
std::string difference(const std::string &expected, const std::string &actual)
{
    // A final line without its newline differs from the same line with one.
    std::vector<std::string> want = split_lines(expected);
    std::vector<std::string> got = split_lines(actual);
    if (!expected.empty() && expected.back() != '\n')
        want.back() += "[no newline]";
    if (!actual.empty() && actual.back() != '\n')
        got.back() += "[no newline]";

    size_t head = 0;
    while (head < want.size() && head < got.size() && want[head] == got[head])
        head++;
    size_t tail = 0;
    while (tail < want.size() - head && tail < got.size() - head &&
           want[want.size() - 1 - tail] == got[got.size() - 1 - tail])
        tail++;

    size_t column = 0;
    if (head < want.size() - tail && head < got.size() - tail) {
        const std::string &a = want[head];
        const std::string &b = got[head];
        while (column < a.size() && column < b.size() && a[column] == b[column])
            column++;
    }

    std::string text;
    size_t from = head > 2 ? head - 2 : 0;
    for (size_t i = from; i < head; i++)
        text += "    " + show_line(want[i], 0) + "\n";
    for (size_t i = head; i < want.size() - tail; i++)
        text += "  - " + show_line(want[i], column) + "\n";
    for (size_t i = head; i < got.size() - tail; i++)
        text += "  + " + show_line(got[i], column) + "\n";
    for (size_t i = want.size() - tail; i < want.size() && i < want.size() - tail + 2; i++)
        text += "    " + show_line(want[i], 0) + "\n";
    if (column > 0)
        text += "  (first difference at byte " + std::to_string(column) + " of line " +
                std::to_string(head + 1) + ")\n";
    return text;
}

// Standard output without the banner and the closing line, in between; "" when it has both,
// else what is wrong.
std::string between_banner_and_closing(const std::string &all, std::string &between)
{
    between = all;
    if (between.compare(0, std::strlen(BANNER), BANNER) != 0)
        return "standard output does not start with the banner";
    between.erase(0, std::strlen(BANNER));
    if (between.size() < std::strlen(CLOSING) ||
        between.compare(between.size() - std::strlen(CLOSING), std::string::npos, CLOSING) != 0)
        return "standard output does not end with the closing line";
    between.erase(between.size() - std::strlen(CLOSING));
    return "";
}

// For a listener that could not keep up: the banner, some of the messages, the closing line,
// and the rest of those sent told lost. "" when so, else what is wrong.
std::string check_lost_messages(const kernel_case &c, const case_result &result)
{
    std::string out;
    std::string framing = between_banner_and_closing(result.out, out);
    if (!framing.empty())
        return framing;

    int printed = 0;
    for (size_t at = 0; at < out.size(); at += c.out.size(), printed++) {
        if (out.compare(at, c.out.size(), c.out) != 0)
            return "message " + std::to_string(printed + 1) + " printed is not\n" + c.out +
                   "but\n" + show_line(out.substr(at, c.out.size()), 0);
    }
    int lost = c.sent - printed;
    if (lost <= 0)
        return std::to_string(printed) + " of " + std::to_string(c.sent) +
               " messages printed: nothing was lost, so the case proves nothing";
    std::string told = "n2k-listen: " + std::to_string(lost) +
                       (lost == 1 ? " message" : " messages") +
                       " lost: the receive queue overflowed\n";
    if (result.err != told)
        return std::to_string(printed) + " of " + std::to_string(c.sent) +
               " messages printed; standard error differs:\n" + difference(told, result.err);
    return "";
}

// What pipe_stall says it saw, from its lines in the case's log.
struct stall_report {
    int capacity = 0;
    double blocked_at = 0;
    double resumed_at = 0;
    bool held = false; // the listener still sat in its write when the reader resumed
};

stall_report read_stall_report(const std::string &log)
{
    stall_report report;
    char held[8] = "";

    for (const std::string &line : split_lines(log)) {
        (void)std::sscanf(line.c_str(), "pipe_stall: capacity %d", &report.capacity);
        (void)std::sscanf(line.c_str(), "pipe_stall: blocked at %lf", &report.blocked_at);
        if (std::sscanf(line.c_str(), "pipe_stall: resumed at %lf, still blocked: %3s",
                        &report.resumed_at, held) == 2)
            report.held = std::strcmp(held, "yes") == 0;
    }
    return report;
}

// A raw line's time as candump writes it, "(1797108480.123456) ", in microseconds since the
// epoch; the rest of the line goes to rest. False when the line does not begin so.
bool split_stamp(const std::string &line, int64_t &time, std::string &rest)
{
    const size_t LENGTH = std::strlen("(1797108480.123456) ");
    if (line.size() < LENGTH || line[0] != '(' || line[11] != '.' || line[18] != ')' ||
        line[19] != ' ')
        return false;
    for (size_t i = 1; i < 18; i++) {
        if (i != 11 && (line[i] < '0' || line[i] > '9'))
            return false;
    }
    time =
        std::atoll(line.substr(1, 10).c_str()) * 1000000 + std::atoll(line.substr(12, 6).c_str());
    rest = line.substr(LENGTH);
    return true;
}

// A JSON object's time line, "  \"timestamp\": \"2026-12-12T20:48:00.123456Z\",", in microseconds
// since the epoch. False when the line is not one.
bool json_stamp(const std::string &line, int64_t &time)
{
    tm fields{};
    int micros = 0;
    char end[4] = "";

    if (std::sscanf(line.c_str(), "  \"timestamp\": \"%4d-%2d-%2dT%2d:%2d:%2d.%6d%3s",
                    &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
                    &fields.tm_min, &fields.tm_sec, &micros, end) != 8 ||
        std::strcmp(end, "Z\",") != 0)
        return false;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    time = static_cast<int64_t>(timegm(&fields)) * 1000000 + micros;
    return true;
}

// -t's times taken out of a listener's output, raw lines' and JSON objects' alike, and what is
// left of it.
void take_out_times(const std::string &text, std::string &rest, std::vector<int64_t> &times)
{
    rest.clear();
    times.clear();
    for (const std::string &line : split_lines(text)) {
        int64_t time;
        std::string after;
        if (split_stamp(line, time, after)) {
            times.push_back(time);
            rest += after + "\n";
        } else if (json_stamp(line, time)) {
            times.push_back(time);
        } else {
            rest += line + "\n";
        }
    }
}

// cangen -D i puts its frame count, from 0, in the first data byte, and the count of its
// overflows in the next.
std::string stamped_frame_line(int frame)
{
    std::string data = {
        static_cast<char>(frame & 0xFF), static_cast<char>(frame >> 8), 0, 0, 0, 0, 0, 0};
    return raw_line(127488, 16, data);
}

// Frames sent every 10 ms arrive no further apart than this, even under emulation.
const int64_t LONGEST_GAP = 50000;

std::string check_stamps_through_stall(const case_result &result)
{
    stall_report stall = read_stall_report(result.log);
    if (stall.capacity != 4096)
        return "the reader had a pipe of " + std::to_string(stall.capacity) + " bytes, not 4096";
    if (!stall.held || stall.resumed_at - stall.blocked_at < 1.0)
        return "the listener was not held blocked in its write for a second";
    int64_t blocked = static_cast<int64_t>(stall.blocked_at * 1e6);
    int64_t resumed = static_cast<int64_t>(stall.resumed_at * 1e6);

    // candump's record of the same frames, in the log: the kernel's receive times.
    std::vector<int64_t> received;
    for (const std::string &line : split_lines(result.log)) {
        int64_t time;
        std::string rest;
        if (split_stamp(line, time, rest) && rest.rfind("vcan0 09F20010#", 0) == 0)
            received.push_back(time);
    }
    if (received.size() != STAMPED_SIZE)
        return "candump recorded " + std::to_string(received.size()) + " frames, not " +
               STAMPED_FRAMES;

    std::string out;
    std::string framing = between_banner_and_closing(result.out, out);
    if (!framing.empty())
        return framing;
    std::vector<std::string> lines = split_lines(out);
    if (lines.size() != STAMPED_SIZE)
        return std::to_string(lines.size()) + " messages printed, not " + STAMPED_FRAMES;
    std::vector<int64_t> times;
    for (size_t i = 0; i < lines.size(); i++) {
        int64_t time;
        std::string rest;
        std::string number = "message " + std::to_string(i + 1);
        if (!split_stamp(lines[i], time, rest))
            return number + " has no time: " + show_line(lines[i], 0);
        if (rest + "\n" != stamped_frame_line(static_cast<int>(i)))
            return number + " is not\n" + stamped_frame_line(static_cast<int>(i)) + "but\n" +
                   show_line(rest, 0);
        if (time != received[i])
            return number + " has the time " + std::to_string(time) +
                   " us, the kernel received it at " + std::to_string(received[i]) + " us";
        times.push_back(time);
    }

    // The gaps between the messages that arrived around the stall, from a tenth of a second
    // before the listener blocked to a tenth after it went on.
    const int64_t MARGIN = 100000;
    int64_t widest = 0;
    size_t widest_at = 1;
    int during = 0;
    for (size_t i = 1; i < times.size(); i++) {
        if (times[i] < blocked - MARGIN || times[i - 1] > resumed + MARGIN)
            continue;
        if (times[i] - times[i - 1] > widest) {
            widest = times[i] - times[i - 1];
            widest_at = i;
        }
    }
    for (int64_t time : times) {
        if (time > blocked && time < resumed)
            during++;
    }
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "listener blocked from %.6f to %.6f s; %d messages arrived meanwhile; the "
                  "widest gap between their times around it %.1f ms (messages %zu and %zu)",
                  stall.blocked_at, stall.resumed_at, during, static_cast<double>(widest) / 1e3,
                  widest_at, widest_at + 1);
    if (during < STAMPED_SIZE / 6)
        return std::string("too few messages arrived while the listener was blocked: ") + summary;
    if (widest > LONGEST_GAP)
        return std::string("the bus lost its pace around the stall: ") + summary;
    std::printf("%s\n", summary);
    return "";
}

void PrintTo(const kernel_case &c, std::ostream *stream)
{
    *stream << c.name;
}

std::string case_name(const testing::TestParamInfo<kernel_case> &info)
{
    return info.param.name;
}

} // namespace

TEST(KernelVm, RunsEveryCaseAndPowersOff)
{
    const vm_run &run = the_run();

    EXPECT_TRUE(run.failure.empty()) << run.failure << "\nlast console lines:\n"
                                     << console_tail(run.console, 40);
}

class KernelCase : public testing::TestWithParam<kernel_case>
{
};

TEST_P(KernelCase, OutputAndStatus)
{
    const kernel_case &c = GetParam();
    const vm_run &run = the_run();
    auto found = run.results.find(c.name);

    ASSERT_TRUE(found != run.results.end())
        << "the VM gave no result for this case (see KernelVm.RunsEveryCaseAndPowersOff)";
    const case_result &result = found->second;
    std::string context =
        "listener arguments: " + std::string(c.args) + "\ntraffic tools' output:\n" + result.log;

    if (c.sent > 0) {
        std::string failure = check_lost_messages(c, result);
        EXPECT_TRUE(failure.empty()) << failure << "\n" << context;
    } else if (c.check != nullptr) {
        std::string failure = c.check(result);
        EXPECT_TRUE(failure.empty()) << failure << "\n" << context;
        EXPECT_TRUE(result.err == c.err) << "standard error differs:\n"
                                         << difference(c.err, result.err) << context;
    } else {
        EXPECT_TRUE(result.out == c.out) << "standard output differs:\n"
                                         << difference(c.out, result.out) << context;
        EXPECT_TRUE(result.err == c.err) << "standard error differs:\n"
                                         << difference(c.err, result.err) << context;
    }
    EXPECT_EQ(result.status, c.status) << context;
}

INSTANTIATE_TEST_SUITE_P(Vcan0, KernelCase, testing::ValuesIn(kernel_cases()), case_name);

// One listener of a recording: the live run and the runs on the recordings have its index.
struct recorded_listener {
    std::string recording;
    size_t index; // from 1, as the VM counts
    std::string name;
    std::string args;
};

std::vector<recorded_listener> recorded_listeners()
{
    std::vector<recorded_listener> all;
    for (const recording &r : recordings()) {
        for (size_t i = 0; i < r.listeners.size(); i++)
            all.push_back({r.name, i + 1, r.listeners[i].first, r.listeners[i].second});
    }
    return all;
}

void PrintTo(const recorded_listener &l, std::ostream *stream)
{
    *stream << l.recording << "_" << l.name;
}

std::string recorded_name(const testing::TestParamInfo<recorded_listener> &info)
{
    return info.param.recording + "_" + info.param.name;
}

const case_result *result_of(const std::string &name)
{
    auto found = the_run().results.find(name);
    return found != the_run().results.end() ? &found->second : nullptr;
}

// The times in a candump log at which a packet of a broadcast transfer (a TP.DT to 255)
// arrived. The J1939 layer's message of a whole transfer carries no receive time of its own, so
// the kernel gives it the time it is read; from a recording it has its last packet's.
std::vector<int64_t> transfer_packet_times(const std::string &log)
{
    std::vector<int64_t> times;
    for (const std::string &line : split_lines(log)) {
        int64_t time;
        std::string rest;
        char id[9] = "";
        if (split_stamp(line, time, rest) &&
            std::sscanf(rest.c_str(), "%*s %8[0-9A-F]#", id) == 1 && std::strlen(id) == 8 &&
            ((std::strtoul(id, nullptr, 16) >> 8) & 0xFFFF) == 0xEBFF)
            times.push_back(time);
    }
    return times;
}

// The times a listener printed for a recording against those it printed live: the same, since
// candump and tcpdump record the kernel's receive times, except that a broadcast transfer's may
// be later live, by up to a second. "" when so, else what is wrong; notes gets each such
// transfer's delay.
std::string compare_times(const std::vector<int64_t> &live, const std::vector<int64_t> &replayed,
                          const std::vector<int64_t> &transfer_ends, std::string &notes)
{
    if (live.size() != replayed.size())
        return std::to_string(live.size()) + " times printed live, " +
               std::to_string(replayed.size()) + " with -r";
    for (size_t i = 0; i < live.size(); i++) {
        int64_t late = live[i] - replayed[i];
        bool transfer = std::find(transfer_ends.begin(), transfer_ends.end(), replayed[i]) !=
                        transfer_ends.end();
        if (transfer && late >= 0 && late < 1000000) {
            notes += "message " + std::to_string(i + 1) + ", a broadcast transfer's, has a time " +
                     std::to_string(late) + " us after its last packet's live\n";
            continue;
        }
        if (late != 0)
            return "message " + std::to_string(i + 1) + " has the time " +
                   std::to_string(replayed[i]) + " us with -r, " + std::to_string(live[i]) +
                   " us live";
    }
    return "";
}

class RecordedTraffic : public testing::TestWithParam<recorded_listener>
{
  protected:
    // Compares the listener's run on one recording (log or pcap) with its live run.
    void expect_as_live(const std::string &kind)
    {
        const recorded_listener &l = GetParam();
        std::string index = std::to_string(l.index);
        const case_result *live = result_of(l.recording + "_live_" + index);
        const case_result *replayed = result_of(l.recording + "_" + kind + "_" + index);
        const case_result *recorded = result_of(l.recording + "_recording");

        ASSERT_TRUE(live != nullptr && replayed != nullptr && recorded != nullptr)
            << "the VM gave no result for this listener (see KernelVm.RunsEveryCaseAndPowersOff)";
        std::string context = "listener arguments: " + l.args + "\nrecordings in " + work_path +
                              "/" + l.recording + ".*\ntools' log:\n" + live->log;
        EXPECT_EQ(live->err, "") << context;
        EXPECT_EQ(live->status, 0) << context;
        EXPECT_TRUE(replayed->err == live->err) << "standard error differs:\n"
                                                << difference(live->err, replayed->err) << context;
        EXPECT_EQ(replayed->status, live->status) << context;
        if (replayed->out == live->out)
            return;

        std::string live_rest;
        std::string replayed_rest;
        std::vector<int64_t> live_times;
        std::vector<int64_t> replayed_times;
        take_out_times(live->out, live_rest, live_times);
        take_out_times(replayed->out, replayed_rest, replayed_times);
        ASSERT_TRUE(replayed_rest == live_rest)
            << "with -r, standard output differs from the live listener's:\n"
            << difference(live->out, replayed->out) << context;
        std::string notes;
        std::string failure =
            compare_times(live_times, replayed_times, transfer_packet_times(recorded->out), notes);
        EXPECT_TRUE(failure.empty())
            << "with -r, the times differ from the live listener's: " << failure << "\n"
            << difference(live->out, replayed->out) << context;
        std::printf("%s", notes.c_str());
    }
};

TEST_P(RecordedTraffic, CandumpLogDecodesAsLive)
{
    expect_as_live("log");
}

TEST_P(RecordedTraffic, PcapDecodesAsLive)
{
    if (result_of(GetParam().recording + "_recording") != nullptr &&
        result_of(GetParam().recording + "_pcap_1") == nullptr)
        GTEST_SKIP() << "tcpdump could not be had for the VM";
    expect_as_live("pcap");
}

INSTANTIATE_TEST_SUITE_P(Vcan0, RecordedTraffic, testing::ValuesIn(recorded_listeners()),
                         recorded_name);

// The live listener without options saw what the traffic put on the bus, so that the runs on
// the recordings are compared with the whole bus, not with some of it.
TEST(RecordedTrafficLive, RawListenerHearsEveryMessage)
{
    for (const recording &r : recordings()) {
        std::string expected = BANNER;
        for (const bus_step &step : r.steps)
            expected += step.line;
        expected += CLOSING;
        for (size_t i = 0; i < r.listeners.size(); i++) {
            if (r.listeners[i].second != "vcan0")
                continue;
            const case_result *live =
                result_of(std::string(r.name) + "_live_" + std::to_string(i + 1));
            ASSERT_TRUE(live != nullptr) << r.name << ": the VM gave no result";
            EXPECT_TRUE(live->out == expected) << r.name << ": standard output differs:\n"
                                               << difference(expected, live->out) << live->log;
        }
    }
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: %s <program> <cache folder> <work folder> <pipe_stall> "
                     "[gtest options]\n",
                     argv[0]);
        return 2;
    }
    program_path = argv[1];
    cache_path = argv[2];
    work_path = argv[3];
    pipe_stall_path = argv[4];
    // Offline with an empty cache the VM cannot be made; CTest counts the status as a skip.
    if (the_run().skipped)
        return BOOT_SKIPPED;
    return RUN_ALL_TESTS();
}
