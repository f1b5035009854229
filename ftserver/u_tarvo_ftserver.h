// TTarvoFtServer: the file-transfer relay host. Reads "KorvelFtc.ini",
// listens on FTProxyPort when relaying is enabled, accepts relay connections
// within MaxClientsCount and the ban list, pairs them by transfer cookie,
// keeps the daily traffic total (persisted as FTTodayTransfer and Day at
// stop), and every second checks the day, the re-read marker and the idle
// connections.
//
// Everything runs on the one thread of the io_context, connections included,
// so nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/u_ft_marker.h"
#include "core/u_dir_lock.h"
#include "core/u_tarvo_banlist.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_timer.h"
#include "core/u_tarvo_listener.h"

namespace korvel {

class TTarvoFtClient;

class TTarvoFtServer {
 public:
  // Runs the start steps: settings, ban list, log, listener, timer.
  // marker: name of the re-read marker (tests pass their own).
  TTarvoFtServer(asio::io_context& io, const std::string& program_dir,
                 const std::string& marker = kFtReadMarkerName);
  ~TTarvoFtServer();
  TTarvoFtServer(const TTarvoFtServer&) = delete;
  TTarvoFtServer& operator=(const TTarvoFtServer&) = delete;

  // The stop steps: timer off, listener closed, every connection closed,
  // FTTodayTransfer and Day written. Idempotent; the destructor runs it.
  void Stop();
  // One second passed (the timer calls it; tests may too).
  void Tick();

  bool Listening() const { return listener_.IsOpen(); }
  uint16_t ListeningPort() const { return listener_.Port(); }
  // A few lines for the console: directory, port, logs.
  std::string Describe() const;
  // Why the relay cannot run (settings, directory in use, port), already
  // reported on stderr; empty when it runs.
  const std::string& StartError() const { return start_error_; }

  // ---- For the connections ----------------------------------------------

  const TFileTransferParams& Params() const { return params_; }
  uint64_t TodayTransfer() const { return params_.FTTodayTransfer; }
  // Data bytes just relayed: they count towards the day's total at once.
  void AddTransfer(uint64_t bytes) { params_.FTTodayTransfer += bytes; }
  // The connection a hello pairs with: searching from the newest, the first
  // other one with the same cookie, if it is not paired yet.
  TTarvoFtClient* FindPartner(const TTarvoFtClient& c) const;
  // Logs an event of the ft log.
  void Log(int event, std::string_view detail, std::string_view address);
  // A connection's socket closed: log it, count its bytes, unlink its peer,
  // forget it.
  void ConnectionClosed(TTarvoFtClient& c);
  size_t ConnectionCount() const { return clients_.size(); }

 private:
  void Fatal(const std::string& text);
  void ReadSettings();
  void StartLog();
  void StartListening();
  void Accept(asio::ip::tcp::socket socket);
  // Open connections whose address counts as `key` (PeerAddressKey).
  size_t ConnectionsFrom(const std::string& key) const;
  void ReReadSettings();

  asio::io_context& io_;
  const std::string program_dir_;
  const std::string marker_;
  TFileTransferParams params_;
  int day_ = 0;  // day of the month FTTodayTransfer belongs to
  std::string logs_dir_;
  std::string start_error_;
  TDirLock lock_;
  TTarvoTimer timer_;
  TTarvoFileLog log_;
  TBanList bans_;
  TTarvoListener listener_;
  // In accept order: pairing searches from the newest.
  std::vector<std::shared_ptr<TTarvoFtClient>> clients_;
  bool stopped_ = false;
};

// Today's day of the month (local time), 1..31.
int TodayDayOfMonth();

}  // namespace korvel
