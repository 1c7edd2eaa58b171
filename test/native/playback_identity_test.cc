// Who plays a sink input: the application's name, identifier and process id from the sink input's
// properties and, for what it lacks, from its client's, where PipeWire's own clients (pw-play,
// mpv) leave the process id that the socket's credentials give (pipewire.sec.pid).

#include <gtest/gtest.h>
#include <pulse/proplist.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/linux/playback_identity.h"

namespace {

using playback_identity::identityOf;

struct FreeList {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
using List = std::unique_ptr<pa_proplist, FreeList>;

// Properties as their keys and their bytes exactly, so that a value can be something other than
// a terminated text; text() gives a value that is one.
using Properties = std::vector<std::pair<const char*, std::string>>;

std::string text(const char* value) { return std::string(value, std::strlen(value) + 1); }

List listOf(const Properties& properties) {
  List list(pa_proplist_new());
  for (const auto& [key, bytes] : properties)
    pa_proplist_set(list.get(), key, bytes.data(), bytes.size());
  return list;
}

constexpr const char* kName = PA_PROP_APPLICATION_NAME;
constexpr const char* kId = PA_PROP_APPLICATION_ID;
constexpr const char* kBinary = PA_PROP_APPLICATION_PROCESS_BINARY;
constexpr const char* kPid = PA_PROP_APPLICATION_PROCESS_ID;
constexpr const char* kSecPid = "pipewire.sec.pid";

struct Want {
  std::optional<std::string> name, identifier;
  int32_t processID;
};

TEST(PlaybackIdentity, FromTheSinkInputThenItsClient) {
  struct Row {
    const char* what;
    Properties input;
    std::optional<Properties> client;  // nullopt: no client known
    Want want;
  };
  const Row rows[] = {
      // The name.
      {"the sink input's name before its client's",
       {{kName, text("Player")}},
       Properties{{kName, text("Client")}},
       {"Player", std::nullopt, 0}},
      {"the client's name where the sink input has none",
       {},
       Properties{{kName, text("Client")}},
       {"Client", std::nullopt, 0}},
      {"an empty name is a name",
       {{kName, text("")}},
       Properties{{kName, text("Client")}},
       {"", std::nullopt, 0}},
      {"a name that is not terminated is none",
       {{kName, std::string("Player")}},
       Properties{{kName, text("Client")}},
       {"Client", std::nullopt, 0}},
      {"a name that is not UTF-8 is none",
       {{kName, text("Pl\xff\xfeyer")}},
       Properties{{kName, text("Client")}},
       {"Client", std::nullopt, 0}},
      {"a name with a NUL inside is none",
       {{kName, std::string("Pl\0yer", 7)}},
       Properties{},
       {std::nullopt, std::nullopt, 0}},
      {"nothing at all", {}, Properties{}, {std::nullopt, std::nullopt, 0}},
      {"no client", {{kName, text("Player")}}, std::nullopt, {"Player", std::nullopt, 0}},
      // The identifier: application.id, the sink input's then its client's, before the binary.
      {"the sink input's id first",
       {{kId, text("org.input")}, {kBinary, text("input-bin")}},
       Properties{{kId, text("org.client")}, {kBinary, text("client-bin")}},
       {std::nullopt, "org.input", 0}},
      {"the client's id before the sink input's binary",
       {{kBinary, text("input-bin")}},
       Properties{{kId, text("org.client")}, {kBinary, text("client-bin")}},
       {std::nullopt, "org.client", 0}},
      {"the sink input's binary before its client's",
       {{kBinary, text("input-bin")}},
       Properties{{kBinary, text("client-bin")}},
       {std::nullopt, "input-bin", 0}},
      {"the client's binary last",
       {},
       Properties{{kBinary, text("client-bin")}},
       {std::nullopt, "client-bin", 0}},
      // The process id: application.process.id, the sink input's then its client's, then the
      // client's pipewire.sec.pid.
      {"the sink input's process id first",
       {{kPid, text("101")}},
       Properties{{kPid, text("202")}, {kSecPid, text("303")}},
       {std::nullopt, std::nullopt, 101}},
      {"the client's process id before its pipewire.sec.pid",
       {},
       Properties{{kPid, text("202")}, {kSecPid, text("303")}},
       {std::nullopt, std::nullopt, 202}},
      {"pipewire.sec.pid where no process id is given (pw-play)",
       {{kName, text("pw-play")}},
       Properties{{kName, text("pw-play")}, {kSecPid, text("303")}},
       {"pw-play", std::nullopt, 303}},
      {"pipewire.sec.pid where the process ids are no numbers",
       {{kPid, text("12a")}},
       Properties{{kPid, text("0")}, {kSecPid, text("303")}},
       {std::nullopt, std::nullopt, 303}},
      {"the client's process id where the sink input's is no number",
       {{kPid, text("-5")}},
       Properties{{kPid, text("202")}},
       {std::nullopt, std::nullopt, 202}},
      {"pipewire.sec.pid on the sink input is not read",
       {{kSecPid, text("303")}},
       Properties{},
       {std::nullopt, std::nullopt, 0}},
      {"a pipewire.sec.pid that is no number",
       {},
       Properties{{kSecPid, text("x")}},
       {std::nullopt, std::nullopt, 0}},
      {"a process id that is not terminated is none",
       {{kPid, std::string("101")}},
       Properties{{kPid, text("202")}},
       {std::nullopt, std::nullopt, 202}},
      {"no client: the sink input's process id or none",
       {{kPid, text("101")}},
       std::nullopt,
       {std::nullopt, std::nullopt, 101}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    List input = listOf(row.input);
    List client = row.client ? listOf(*row.client) : nullptr;
    playback_identity::Identity identity = identityOf(input.get(), client.get());
    EXPECT_EQ(identity.name, row.want.name);
    EXPECT_EQ(identity.identifier, row.want.identifier);
    EXPECT_EQ(identity.processID, row.want.processID);
  }
}

TEST(PlaybackIdentity, AProcessIdIsAPositiveDecimalThatFits) {
  const std::pair<const char*, int32_t> rows[] = {
      {"4242", 4242},
      {"2147483647", 2147483647},
      {"0000000042", 42},  // 10 characters
      {"00000000042", 0},  // 11
      {"2147483648", 0},   // past INT32_MAX
      {"99999999999", 0},
      {"0", 0},
      {"", 0},
      {"-5", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"1e3", 0},
  };
  for (const auto& [value, pid] : rows) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    // On the sink input, on its client, and as the client's pipewire.sec.pid.
    for (const char* key : {kPid, kSecPid}) {
      List client = listOf({{key, text(value)}});
      EXPECT_EQ(identityOf(listOf({}).get(), client.get()).processID, pid) << key;
    }
    EXPECT_EQ(identityOf(listOf({{kPid, text(value)}}).get(), nullptr).processID, pid);
  }
}

TEST(PlaybackIdentity, ClientsKeepACopyOfEachListing) {
  playback_identity::Clients clients;
  List first = listOf({{kName, text("first")}});
  clients.add(3, first.get());
  first.reset();  // the listing's own list is freed once it has been handed over
  clients.add(5, nullptr);
  ASSERT_NE(clients.find(3), nullptr);
  EXPECT_STREQ(pa_proplist_gets(clients.find(3), kName), "first");
  EXPECT_EQ(clients.find(5), nullptr);
  EXPECT_EQ(clients.find(4), nullptr);
  // A client listed again has its new properties.
  clients.add(3, listOf({{kName, text("again")}}).get());
  EXPECT_STREQ(pa_proplist_gets(clients.find(3), kName), "again");
}

}  // namespace
