// A small X session manager (XSMP over ICE, with libSM's manager side) for the end-to-end tests.
//
// It admits any client of the local transports (host-based authentication: the test's processes
// are its only peers) and prints their network ids as "address <ids>", the value of
// SESSION_MANAGER. Like xsm and xfce4-session, it sends a new client (one without a
// previous id) SaveYourself(Local, no shutdown, no interaction) right after registering it. Then
// it takes its commands as signals:
//   SIGUSR1  SaveYourself(Both, shutdown False, interact None, fast False), as for a session
//            saved by hand; after the client's SaveYourselfDone, SaveComplete;
//   SIGUSR2  SaveYourself(Both, shutdown True, interact Any, fast False), as for a logout; after
//            the client's SaveYourselfDone, Die.
// It reports on standard output: "registered <id>", "save-yourself-done <success>",
// "save-complete", "die", "closed". Ends on SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <X11/ICE/ICEconn.h>
#include <X11/ICE/ICElib.h>
#include <X11/ICE/ICEutil.h>
#include <X11/SM/SMlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Operation { none, initialSave, save, logout };

struct Client {
  SmsConn sms = nullptr;
  IceConn ice = nullptr;
  Operation operation = Operation::none;
  bool open = true;
};

std::vector<Client*> clients;
// Every ICE connection accepted and not closed: a client's set-up messages come on it before libSM
// makes it a client.
std::vector<IceConn> connections;

void forget(IceConn connection) {
  std::erase(connections, connection);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Host-based authentication: the peers that come through the local transports (the test's own
// processes); nothing that comes through TCP.
Bool admitLocalHost(char* host) {
  return host != nullptr &&
         (std::strncmp(host, "local/", 6) == 0 || std::strncmp(host, "unix/", 5) == 0);
}

Status registerClient(SmsConn sms, SmPointer data, char* previousId) {
  auto* client = static_cast<Client*>(data);
  char* id = previousId != nullptr ? previousId : SmsGenerateClientID(sms);
  if (id == nullptr || SmsRegisterClientReply(sms, id) == 0) {
    return 0;
  }
  say(std::string("registered ") + id);
  if (previousId == nullptr) {
    client->operation = Operation::initialSave;
    SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
  }
  std::free(id);
  return 1;
}

void saveYourselfDone(SmsConn sms, SmPointer data, Bool success) {
  auto* client = static_cast<Client*>(data);
  say("save-yourself-done " + std::to_string(success ? 1 : 0));
  const Operation operation = client->operation;
  client->operation = Operation::none;
  switch (operation) {
    case Operation::initialSave:
    case Operation::save:
      SmsSaveComplete(sms);
      if (operation == Operation::save) {
        say("save-complete");
      }
      break;
    case Operation::logout:
      SmsDie(sms);
      say("die");
      break;
    case Operation::none:
      break;
  }
}

void closeConnection(SmsConn sms, SmPointer data, int count, char** reasons) {
  auto* client = static_cast<Client*>(data);
  SmFreeReasons(count, reasons);
  IceSetShutdownNegotiation(client->ice, False);
  SmsCleanUp(sms);
  forget(client->ice);
  IceCloseConnection(client->ice);
  client->open = false;
  say("closed");
}

void setProperties(SmsConn, SmPointer, int count, SmProp** properties) {
  for (int i = 0; i < count; ++i) {
    SmFreeProperty(properties[i]);
  }
  std::free(properties);
}

void deleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) {
    std::free(names[i]);
  }
  std::free(names);
}

void getProperties(SmsConn sms, SmPointer) {
  SmsReturnProperties(sms, 0, nullptr);
}

void interactRequest(SmsConn sms, SmPointer, int) {
  SmsInteract(sms);
}

void ignoreInteractDone(SmsConn, SmPointer, Bool) {}
void ignoreSaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void ignorePhase2Request(SmsConn, SmPointer) {}

Status newClient(SmsConn sms, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
  auto* client = new Client;
  client->sms = sms;
  client->ice = SmsGetIceConnection(sms);
  clients.push_back(client);
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
          SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
          SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
  callbacks->register_client = {registerClient, client};
  callbacks->interact_request = {interactRequest, client};
  callbacks->interact_done = {ignoreInteractDone, client};
  callbacks->save_yourself_request = {ignoreSaveYourselfRequest, client};
  callbacks->save_yourself_phase2_request = {ignorePhase2Request, client};
  callbacks->save_yourself_done = {saveYourselfDone, client};
  callbacks->close_connection = {closeConnection, client};
  callbacks->set_properties = {setProperties, client};
  callbacks->delete_properties = {deleteProperties, client};
  callbacks->get_properties = {getProperties, client};
  return 1;
}

int commandWriteEnd = -1;

void onCommandSignal(int number) {
  const auto byte = static_cast<unsigned char>(number);
  if (::write(commandWriteEnd, &byte, 1) == -1) {
  }
}

void command(int number) {
  const bool logout = number == SIGUSR2;
  for (Client* client : clients) {
    if (!client->open || client->operation != Operation::none) {
      continue;
    }
    client->operation = logout ? Operation::logout : Operation::save;
    SmsSaveYourself(client->sms, SmSaveBoth, logout ? True : False,
                    logout ? SmInteractStyleAny : SmInteractStyleNone, False);
  }
}

}  // namespace

int main() {
  char error[256] = "";
  if (SmsInitialize("kelvoran-xsmp-test", "1.0", newClient, nullptr, admitLocalHost, sizeof error,
                    error) == 0) {
    std::fprintf(stderr, "SmsInitialize: %s\n", error);
    return 1;
  }
  int listenCount = 0;
  IceListenObj* listeners = nullptr;
  if (IceListenForConnections(&listenCount, &listeners, sizeof error, error) == 0) {
    std::fprintf(stderr, "IceListenForConnections: %s\n", error);
    return 1;
  }
  for (int i = 0; i < listenCount; ++i) {
    IceSetHostBasedAuthProc(listeners[i], admitLocalHost);
  }
  std::string address;
  for (int i = 0; i < listenCount; ++i) {
    char* id = IceGetListenConnectionString(listeners[i]);
    if (std::strncmp(id, "local/", 6) == 0 || std::strncmp(id, "unix/", 5) == 0) {
      address += (address.empty() ? "" : ",") + std::string(id);
    }
    std::free(id);
  }
  say("address " + address);

  int commandPipe[2];
  if (::pipe2(commandPipe, O_CLOEXEC | O_NONBLOCK) == -1) {
    std::perror("pipe2");
    return 1;
  }
  commandWriteEnd = commandPipe[1];
  struct sigaction action {};
  action.sa_handler = onCommandSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
  ::sigaction(SIGUSR2, &action, nullptr);

  for (;;) {
    std::vector<pollfd> watched{{commandPipe[0], POLLIN, 0}};
    for (int i = 0; i < listenCount; ++i) {
      watched.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
    }
    const std::vector<IceConn> polled = connections;
    for (IceConn connection : polled) {
      watched.push_back({IceConnectionNumber(connection), POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {  // EINTR: a command came
      continue;
    }
    if (watched[0].revents != 0) {
      unsigned char numbers[16];
      const ssize_t count = ::read(commandPipe[0], numbers, sizeof numbers);
      for (ssize_t i = 0; i < count; ++i) {
        command(numbers[i]);
      }
    }
    for (int i = 0; i < listenCount; ++i) {
      if (watched[1 + i].revents == 0) {
        continue;
      }
      IceAcceptStatus accepted;
      IceConn connection = IceAcceptConnection(listeners[i], &accepted);
      if (connection == nullptr) {
        continue;
      }
      // The connection's set-up and the protocol's come in messages of their own.
      IceConnectStatus status;
      while ((status = IceConnectionStatus(connection)) == IceConnectPending) {
        if (IceProcessMessages(connection, nullptr, nullptr) == IceProcessMessagesIOError) {
          break;
        }
      }
      if (status == IceConnectAccepted) {
        connections.push_back(connection);
      } else {
        IceCloseConnection(connection);
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      IceConn connection = polled[i];
      if (watched[1 + listenCount + i].revents == 0 ||
          std::find(connections.begin(), connections.end(), connection) == connections.end()) {
        continue;
      }
      if (IceProcessMessages(connection, nullptr, nullptr) != IceProcessMessagesIOError) {
        continue;
      }
      // Gone without a CloseConnection.
      forget(connection);
      for (Client* client : clients) {
        if (client->ice == connection && client->open) {
          SmsCleanUp(client->sms);
          client->open = false;
          say("closed");
        }
      }
      IceSetShutdownNegotiation(connection, False);
      IceCloseConnection(connection);
    }
  }
  IceFreeListenObjs(listenCount, listeners);
  return 0;
}
