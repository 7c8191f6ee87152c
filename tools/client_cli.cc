#include "client_cli.h"

#include <ostream>

#include "device_list.h"
#include "refusal_help.h"
#include "reply_view.h"
#include "unix_exchange.h"

namespace tavik::tools {

// A reply object without "ok", or with one that is not the boolean true, counts as a refusal; only
// a missing or non-object reply counts as no answer.
int exitStatusOf(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) return kExitNoAnswer;
  return isTrue(*reply, "ok") ? kExitOk : kExitRefused;
}

int runClient(const std::vector<std::string>& args, const std::string& defaultSocket,
              ClientStreams streams) {
  ClientParse parsed = parseClientArgs(args, defaultSocket);
  if (parsed.command.help) {
    streams.out << clientHelp();
    return kExitOk;
  }
  if (parsed.command.version) {
    streams.out << "tavik-client " TAVIK_VERSION "\n";
    return kExitOk;
  }
  if (!parsed.error.empty()) {
    streams.err
        << "tavik-client: " << parsed.error << "\n"
        << "usage: tavik-client [--socket PATH] [--json | --raw] [--wide] OP [FIELD=VALUE...]"
           " (tavik-client --help lists the ops)\n";
    return kExitNoAnswer;
  }
  const ClientCommand& c = parsed.command;
  Json op = member(c.request, "op");
  if (op.is_string() && op.get_ref<const std::string&>() == "devices") {
    return runDeviceList(c, streams);
  }
  // "vmnet.attach" answers with the session's device attached: taken here, and closed.
  bool attach = op.is_string() && op.get_ref<const std::string&>() == "vmnet.attach";
  Exchange ex;
  bool deviceCame = false;
  if (attach) {
    DescriptorExchange withDevice =
        exchangeForDescriptor(c.socketPath, compactText(c.request) + "\n");
    ex = std::move(withDevice.text);
    deviceCame = withDevice.descriptorsReceived > 0;
  } else {
    ex = exchange(c.socketPath, compactText(c.request) + "\n", SendEnd::kKeepOpen);
  }
  if (ex.reply.empty()) {
    std::string why = !ex.error.empty() ? ex.error : "no reply from " + c.socketPath;
    streams.err << "tavik-client: " << why << "\n";
    if (!ex.connected) {
      streams.err << "  is the daemon running? It listens on /var/run/tavik-usb-helper.sock, or"
                     " on $TAVIK_USB_HELPER_SOCKET when not root (--socket PATH names another)\n";
    }
    return kExitNoAnswer;
  }
  std::string line = ex.reply;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto reply = parseJson(line);
  if (c.view == ReplyView::kRaw) {
    streams.out << ex.reply;
  } else if (!reply || !reply->is_object()) {
    streams.err << "tavik-client: the reply is not a JSON object: " << ex.reply << "\n";
    return kExitNoAnswer;
  } else if (c.view == ReplyView::kAuto && streams.outIsTerminal) {
    // For a person: the short form, and a failure where failures go.
    if (auto t = replyText(c.request, *reply, c.wide)) {
      streams.out << *t;
    } else {
      Json error = member(*reply, "error");
      streams.err << "tavik-client: " << (error.is_null() ? "the request failed" : valueText(error))
                  << "\n";
    }
  } else {
    streams.out << reply->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  if (deviceCame) {
    streams.err << "tavik-client: the session's device came with the reply; tavik-client has no"
                   " engine to hand it to, so the session ends as tavik-client exits (QEMU"
                   " attaches with /usr/lib/tavik-usb-helper/tavik-net-helper)\n";
  }
  if (reply) {
    streams.err << explainRefusal(
        *reply, currentRefusalFacts(ex.peer ? std::optional<uid_t>(ex.peer->uid) : std::nullopt,
                                    ex.peer ? ex.peer->pid : 0));
  }
  return exitStatusOf(reply);
}

}  // namespace tavik::tools
