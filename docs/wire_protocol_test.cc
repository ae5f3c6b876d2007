// wire-protocol.md is what other hosts are written from, so its examples and its method table
// are checked against the code: each hex block decodes with the project's own codecs (and
// encodes back to the same bytes), and the table names exactly the methods the plugin's
// services register.

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/net.h"
#include "core/instance.h"
#include "plugin/host.h"
#include "plugin/resource_provider_server.h"
#include "plugin/resource_provisioner.h"
#include "plugin/ui_input.h"
#include "plugin/ui_output.h"
#include "pluginhost/host_client.h"
#include "pluginhost/rpc_server.h"
#include "rpc/client.h"
#include "rpc/codec.h"
#include "rpc/framing.h"
#include "rpc/records.h"
#include "skein/config.h"
#include "skein/frame.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace {

using namespace std::chrono_literals;

std::string ReadDoc() {
  std::ifstream in(std::string(DOCS_DIR) + "/wire-protocol.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The bytes of every "```hex LABEL" block, by label. "#" starts a comment; blanks separate
// nothing, so "0001" and "00 01" are the same two bytes.
std::map<std::string, std::string> HexBlocks(const std::string& doc) {
  std::map<std::string, std::string> blocks;
  std::string label;
  bool in_block = false;
  std::string digits;
  for (const std::string& line : Lines(doc)) {
    if (!in_block && line.rfind("```hex ", 0) == 0) {
      in_block = true;
      label = line.substr(7);
      digits.clear();
      continue;
    }
    if (in_block && line.rfind("```", 0) == 0) {
      in_block = false;
      EXPECT_EQ(digits.size() % 2, 0u) << "block " << label << " has an odd number of digits";
      std::string bytes;
      for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
      }
      EXPECT_FALSE(blocks.count(label)) << "two blocks named " << label;
      blocks[label] = bytes;
      continue;
    }
    if (!in_block) continue;
    for (char c : line.substr(0, line.find('#'))) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        digits.push_back(c);
      } else {
        EXPECT_TRUE(std::isspace(static_cast<unsigned char>(c)))
            << "block " << label << ": '" << c << "' is not a hex digit";
      }
    }
  }
  EXPECT_FALSE(in_block) << "block " << label << " is not closed";
  return blocks;
}

class WireDocExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = HexBlocks(ReadDoc());
    for (const char* label : {"frame-open", "frame-data", "frame-ack", "rpc-request",
                              "rpc-response", "state"}) {
      ASSERT_TRUE(blocks_.count(label)) << "no hex block " << label << " in wire-protocol.md";
    }
  }
  std::map<std::string, std::string> blocks_;
};

skein::header HeaderOf(const std::string& bytes) {
  skein::header h;
  EXPECT_GE(bytes.size(), skein::kHeaderSize);
  std::copy_n(bytes.data(), std::min(bytes.size(), skein::kHeaderSize), h.data());
  return h;
}

std::string Bytes(const skein::header& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The frames decode as the text says, and a real server session, fed the host's two frames,
// acknowledges the opening with the documented bytes and hands the body to its stream.
TEST_F(WireDocExamples, FramesDecodeAndASessionTakesThem) {
  struct Case {
    const char* label;
    skein::MsgType type;
    uint16_t flags;
    uint32_t length;
    size_t body;
  };
  const Case kCases[] = {
      {"frame-open", skein::MsgType::WindowUpdate, skein::SYN, 0, 0},
      {"frame-data", skein::MsgType::Data, 0, 4, 4},
      {"frame-ack", skein::MsgType::WindowUpdate, skein::ACK, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string& bytes = blocks_[c.label];
    ASSERT_EQ(bytes.size(), skein::kHeaderSize + c.body);
    skein::header h = HeaderOf(bytes);
    EXPECT_EQ(h.Version(), 0);
    EXPECT_EQ(h.MsgType(), static_cast<uint8_t>(c.type));
    EXPECT_EQ(h.Flags(), c.flags);
    EXPECT_EQ(h.StreamID(), 7u);
    EXPECT_EQ(h.Length(), c.length);
    skein::header again;
    again.encode(c.type, c.flags, 7, c.length);
    EXPECT_EQ(Bytes(again), bytes.substr(0, skein::kHeaderSize));
  }

  auto pair = base::SocketPair();
  ASSERT_FALSE(pair.err) << pair.err.Text();
  auto config = skein::DefaultConfig();
  config->EnableKeepAlive = false;
  auto [session, serr] = skein::Server(pair.a, config);
  ASSERT_FALSE(serr) << serr.Text();
  // The acknowledgement grants back what had arrived before the accept, so the data frame
  // goes out only once the documented (empty) acknowledgement is in.
  const std::string& open = blocks_["frame-open"];
  ASSERT_FALSE(pair.b->Write(open.data(), open.size()).err);
  auto [stream, aerr] = session->AcceptStream();
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(stream->StreamID(), 7u);
  char ack[skein::kHeaderSize] = {};
  ASSERT_FALSE(base::ReadFull(*pair.b, ack, sizeof ack));
  EXPECT_EQ(std::string(ack, sizeof ack), blocks_["frame-ack"]);
  const std::string& data = blocks_["frame-data"];
  ASSERT_FALSE(pair.b->Write(data.data(), data.size()).err);
  char id[4] = {};
  ASSERT_FALSE(base::ReadFull(*stream, id, sizeof id));
  EXPECT_EQ(std::string(id, 4), std::string("\x01\x00\x00\x00", 4));
  session->Close();
}

// Splits a message into its parts with the project's reader.
std::vector<std::string> Parts(const std::string& message) {
  auto pair = base::SocketPair();
  EXPECT_FALSE(pair.err);
  EXPECT_FALSE(pair.b->Write(message.data(), message.size()).err);
  pair.b->CloseWrite();
  std::vector<std::string> parts;
  for (;;) {
    auto [part, err] = rpc::ReadPart(*pair.a);
    if (err) {
      EXPECT_EQ(err, base::kEOF) << err.Text();
      break;
    }
    parts.push_back(part);
  }
  return parts;
}

template <class Header, class Body>
std::string Message(const Header& header, const Body& body) {
  auto [h, herr] = rpc::Encode(header);
  auto [b, berr] = rpc::Encode(body);
  EXPECT_FALSE(herr || berr);
  std::string out;
  rpc::AppendPart(out, h);
  rpc::AppendPart(out, b);
  return out;
}

TEST_F(WireDocExamples, RpcRequestAndResponseDecode) {
  auto req = Parts(blocks_["rpc-request"]);
  ASSERT_EQ(req.size(), 2u);
  rpc::RequestHeader rh;
  ASSERT_FALSE(rpc::Decode(req[0], rh));
  EXPECT_EQ(rh.ServiceMethod, "Dispenser.Dispense");
  EXPECT_EQ(rh.Seq, 1u);
  std::string kind;
  ASSERT_FALSE(rpc::Decode(req[1], kind));
  EXPECT_EQ(kind, "provider");
  EXPECT_EQ(Message(rh, kind), blocks_["rpc-request"]);

  auto resp = Parts(blocks_["rpc-response"]);
  ASSERT_EQ(resp.size(), 2u);
  rpc::ResponseHeader sh;
  ASSERT_FALSE(rpc::Decode(resp[0], sh));
  EXPECT_EQ(sh.ServiceMethod, "Dispenser.Dispense");
  EXPECT_EQ(sh.Seq, 1u);
  EXPECT_EQ(sh.Error, "");
  uint32_t id = 0;
  ASSERT_FALSE(rpc::Decode(resp[1], id));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(Message(sh, id), blocks_["rpc-response"]);
}

TEST_F(WireDocExamples, StateRecordDecodes) {
  core::InstanceState state;
  ASSERT_FALSE(rpc::Decode(blocks_["state"], state));
  EXPECT_EQ(state.ID, "5c0f6a1e");
  EXPECT_EQ(state.Attributes, (std::map<std::string, std::string>{
                                  {"id", "5c0f6a1e"}, {"location", "nonlocation"}, {"name", "ops"}}));
  EXPECT_TRUE(state.Meta.empty());
  EXPECT_FALSE(state.Tainted);
  auto [bytes, err] = rpc::Encode(state);
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, blocks_["state"]);
}

// The rows of the method table of the section "Services and methods": stream -> methods.
std::map<std::string, std::set<std::string>> DocumentedMethods(const std::string& doc) {
  std::map<std::string, std::set<std::string>> methods;
  bool in_section = false;
  for (const std::string& line : Lines(doc)) {
    if (line.rfind("## ", 0) == 0) in_section = line.find("Services and methods") != std::string::npos;
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    // | `Service.Method` | stream | served by | argument | reply |
    std::vector<std::string> cells;
    std::stringstream ss(line.substr(1));
    for (std::string cell; std::getline(ss, cell, '|');) {
      size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    if (cells.size() < 5 || cells[0].size() < 3) continue;
    methods[cells[1]].insert(cells[0].substr(1, cells[0].size() - 2));
  }
  return methods;
}

std::set<std::string> Served(const std::string& service, const rpc::Service& svc) {
  std::set<std::string> names;
  for (const std::string& m : svc.Names()) names.insert(service + "." + m);
  return names;
}

// A method added, renamed or removed in a service without the table following fails here.
TEST(WireDocMethods, TableListsExactlyTheRegisteredMethods) {
  auto documented = DocumentedMethods(ReadDoc());
  std::set<std::string> control = Served("Control", pluginhost::ControlService(nullptr));
  control.merge(Served("Dispenser", pluginhost::DispenserService(nullptr, nullptr)));
  const std::map<std::string, std::set<std::string>> registered = {
      {"control", control},
      {"provider",
       Served("Plugin", plugin::ResourceProviderService(
                            std::make_shared<plugin::ResourceProviderServer>()))},
      {"provisioner",
       Served("Plugin", plugin::ResourceProvisionerService(
                            std::make_shared<plugin::ResourceProvisionerServer>()))},
      {"input callback", Served("Plugin", plugin::UIInputService(plugin::UIInputServer{}))},
      {"output callback", Served("Plugin", plugin::UIOutputService(plugin::UIOutputServer{}))},
  };
  for (const auto& [stream, names] : registered) {
    EXPECT_EQ(documented[stream], names) << "methods served on the " << stream << " stream";
  }
  std::set<std::string> streams;
  for (const auto& [stream, names] : documented) streams.insert(stream);
  EXPECT_EQ(streams, (std::set<std::string>{"control", "provider", "provisioner",
                                            "input callback", "output callback"}));
}

// The real plugin serves the documented control-stream methods on stream 1 (the factories
// above could be registered nowhere): each is found, and a name beside them is not, which
// shows the probe can tell the two apart.
TEST(WireDocMethods, ControlStreamServesTheDocumentedMethods) {
  auto documented = DocumentedMethods(ReadDoc());
  ASSERT_FALSE(documented["control"].empty());

  auto opts = plugin::HostOptionsFor(REAL_PLUGIN_BINARY, 0, 0);
  auto [host, err] = pluginhost::HostClient::Launch(opts);
  ASSERT_FALSE(err) << err.Text();
  rpc::Client& control = host->connection().control();

  // A null argument decodes into neither a text nor a bool, so a found method answers with
  // the decode error and does nothing.
  auto found = [&](const std::string& method) {
    base::Error e = control.CallRaw(method, std::string("\xf6", 1)).err;
    return !(e && e.Text().rfind("rpc: can't find", 0) == 0);
  };
  for (const std::string& method : documented["control"]) EXPECT_TRUE(found(method)) << method;
  EXPECT_FALSE(found("Dispenser.Dispenses"));
  EXPECT_FALSE(found("Control.Quits"));

  uint32_t id = 0;
  base::Error derr = control.Call("Dispenser.Dispense", std::string("resource"), id);
  EXPECT_EQ(derr.Text(), "unknown plugin type: resource");
  EXPECT_EQ(host->Stop(), 0);
}

}  // namespace
