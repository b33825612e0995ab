// The service module: the scanner objects of one service instance and
// what they share.
//
// Every accepted connection gets a client object (CLYNHALScanner) held by
// the connection's handler and listed here. The list holds shared
// references, so an event forwarded to all objects (NotifyAllLLDs) works
// on a snapshot taken under the list lock and calls the objects with no
// lock held; a connection that ends is unlisted under the lock and its
// object torn down (unlock, disconnect) after its last call returned,
// outside every list lock, on the connection's worker.
//
// Button-disable registrations (code 33/34) are kept here for the button
// monitor: dispatch is off while some registration holds the console
// session that is active now. A registration goes with its connection, so
// a client that ends without code 34 gives the buttons back at once. Any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halrpc/server.h"
#include "halsvc/access_policy.h"
#include "halsvc/button_monitor.h"
#include "halsvc/scanner_object.h"

namespace m71k::halsvc {

class ServiceModule final : public halrpc::ConnectionFactory, public IButtonRegistry
{
public:
	// env and policy are borrowed and must outlive the module.
	ServiceModule(const ScannerEnvironment &env, const IAccessPolicy &policy);
	~ServiceModule() override;

	std::unique_ptr<halrpc::ConnectionHandler> Accept(uint64_t connectionId,
							  const halrpc::PeerCredentials &peer) override;

	// The service's own object, told of events first; borrowed, may be
	// null (no button polling), set before clients connect.
	void SetMonitor(CLYNHALMonitor *monitor) { m_monitor = monitor; }

	// Passes an event value to the monitor, then to every client object
	// (see the file comment).
	void NotifyAllLLDs(uint32_t eventType);
	// Re-evaluates the buttons against the console session active now
	// (a session change, the housekeeping tick).
	void UpdateButtonsEnabled();

	size_t ClientCount() const;
	// Whether some registration keeps the buttons off for that session.
	bool ButtonsDisabledFor(const std::string &session) const;

	void DisableButtons(const void *object, pid_t pid, const std::string &session) override;
	void EnableButtons(const void *object) override;

	// Used by the connection handler.
	void Remove(uint64_t connectionId);

private:
	const ScannerEnvironment &m_env;
	const IAccessPolicy &m_policy;
	CLYNHALMonitor *m_monitor = nullptr;

	mutable std::mutex m_clientsMutex; // before the button lock
	std::map<uint64_t, std::shared_ptr<CLYNHALScanner>> m_clients;

	struct Registration {
		const void *object;
		pid_t pid;
		std::string session;
	};
	mutable std::mutex m_buttonsMutex;
	std::vector<Registration> m_registrations; // in registration order
};

} // namespace m71k::halsvc
