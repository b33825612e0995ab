/*
 * Accepts connections and keeps the per-connection scanner objects, and holds the button-disable
 * registrations for the monitor. Accept fixes the caller's access level once, creates a
 * CLYNHALScanner, lists it by connection id and returns a ClientConnection that forwards every
 * call to that object. When a connection closes it is unlisted, its button registration is
 * dropped, and then the object is closed. NotifyAllLLDs tells the monitor first, then every client
 * on a snapshot of the list. Registrations are keyed by object address, and the buttons are
 * enabled only while no registration names the active console session.
 */
#include "halsvc/service_module.h"

#include <algorithm>

#include "halsvc/hwprops_option.h"
#include "halsvc/platform_events.h"

namespace m71k::halsvc {

namespace {

// One connection: its calls go to its object, one at a time (the server
// runs them on the connection's worker in arrival order).
class ClientConnection final : public halrpc::ConnectionHandler
{
public:
	// The handler's shared reference keeps the object alive after Remove drops the list's
	// reference, until the handler itself is destroyed.
	ClientConnection(ServiceModule &module, uint64_t id, std::shared_ptr<CLYNHALScanner> object, AccessLevel level)
	    : m_module(module), m_id(id), m_object(std::move(object)), m_level(level)
	{
	}

	halrpc::LockReply Lock(const halrpc::LockRequest &request, const halrpc::CallContext &) override
	{
		halrpc::LockReply reply;
		reply.hr = m_object->Lock(request.pid, request.timeoutMs, reply.status);
		return reply;
	}
	halrpc::UnlockReply Unlock(const halrpc::CallContext &) override
	{
		halrpc::UnlockReply reply;
		reply.hr = m_object->Unlock(reply.status);
		return reply;
	}
	halrpc::ControlReply Control(halrpc::ControlRequest &request, const halrpc::CallContext &ctx) override
	{
		halrpc::ControlReply reply;
		m_object->Control(request, reply, ctx.abort);
		return reply;
	}
	halrpc::ReadReply Read(halrpc::ReadRequest &request, const halrpc::CallContext &ctx) override
	{
		halrpc::ReadReply reply;
		m_object->Read(request, reply, ctx.abort);
		return reply;
	}
	halrpc::GetAccessReply GetAccess(const halrpc::CallContext &) override
	{
		halrpc::GetAccessReply reply;
		// Reports the level fixed at accept time, together with the rights RightsOf derives from
		// it.
		reply.level = static_cast<uint32_t>(m_level);
		reply.allowed = RightsOf(m_level);
		return reply;
	}
	halrpc::SetOptionReply SetOption(const halrpc::SetOptionRequest &request, const halrpc::CallContext &) override
	{
		halrpc::SetOptionReply reply;
		// Checked against this connection's level, not against anything in the request.
		reply.hr = WriteHwPropsOption(m_level, request, HwPropsPath());
		return reply;
	}
	void Closed(halrpc::CloseReason) override
	{
		// Unlisted first (under the list lock), torn down after: the
		// driver's unlock and close may take a while and must not hold
		// the list that events walk.
		m_module.Remove(m_id);
		// Remove has already dropped this object's button registration, so the buttons come back
		// before the driver's possibly slow unlock and close.
		m_object->Close();
	}

private:
	ServiceModule &m_module;
	const uint64_t m_id;
	std::shared_ptr<CLYNHALScanner> m_object;
	const AccessLevel m_level;
};

} // namespace

ServiceModule::ServiceModule(const ScannerEnvironment &env, const IAccessPolicy &policy) : m_env(env), m_policy(policy)
{
}

ServiceModule::~ServiceModule() = default;

std::unique_ptr<halrpc::ConnectionHandler> ServiceModule::Accept(uint64_t connectionId,
								 const halrpc::PeerCredentials &peer)
{
	// Decided once per connection from the peer's credentials; later calls reuse it.
	const AccessLevel level = m_policy.LevelOf(peer);
	auto object = std::make_shared<CLYNHALScanner>(m_env, CallerInfo { peer.pid, level });
	{
		std::lock_guard lock(m_clientsMutex);
		// A repeated id replaces the earlier entry.
		m_clients[connectionId] = object;
	}
	return std::make_unique<ClientConnection>(*this, connectionId, std::move(object), level);
}

void ServiceModule::Remove(uint64_t connectionId)
{
	std::shared_ptr<CLYNHALScanner> gone;
	{
		std::lock_guard lock(m_clientsMutex);
		auto it = m_clients.find(connectionId);
		// An unknown id returns without touching the buttons.
		if (it == m_clients.end())
			return;
		gone = std::move(it->second);
		m_clients.erase(it);
	}
	// The address is used only as a registration key; `gone` is released at the end of the
	// function, outside both locks.
	EnableButtons(gone.get());
}

void ServiceModule::NotifyAllLLDs(uint32_t eventType)
{
	if (m_monitor) {
		// The monitor is told outside the client lock.
		m_monitor->SessionStateChanged(eventType);
		// A console connect changes the active session, so the buttons are re-evaluated at once
		// rather than on the next housekeeping tick.
		if (eventType == session_change::kConsoleConnect)
			UpdateButtonsEnabled();
	}
	// Lets objects connect or close while events are delivered, and keeps the client lock off the
	// driver calls.
	std::vector<std::shared_ptr<CLYNHALScanner>> snapshot;
	{
		std::lock_guard lock(m_clientsMutex);
		for (const auto &[id, object] : m_clients)
			snapshot.push_back(object);
	}
	for (const auto &object : snapshot)
		object->SessionStateChanged(eventType);
}

size_t ServiceModule::ClientCount() const
{
	std::lock_guard lock(m_clientsMutex);
	return m_clients.size();
}

void ServiceModule::DisableButtons(const void *object, pid_t pid, const std::string &session)
{
	std::lock_guard lock(m_buttonsMutex);
	for (const auto &r : m_registrations)
		if (r.object == object)
			return; // code 33 twice is one registration
	m_registrations.push_back({ object, pid, session });
	// Disabling takes effect immediately whatever the active session; UpdateButtonsEnabled later
	// compares the registration with the console.
	if (m_monitor)
		m_monitor->EnableButtons(false);
}

void ServiceModule::EnableButtons(const void *object)
{
	{
		std::lock_guard lock(m_buttonsMutex);
		std::erase_if(m_registrations, [&](const Registration &r) { return r.object == object; });
	}
	UpdateButtonsEnabled();
}

void ServiceModule::UpdateButtonsEnabled()
{
	if (!m_monitor)
		return;
	// Without a console, kNoConsole serves as the active session and is matched like any other
	// session string.
	const std::string active = m_env.console ? m_env.console->ActiveSession() : std::string(kNoConsole);
	std::lock_guard lock(m_buttonsMutex);
	// Enabled only when no registration names the active session; e.g. registrations for "1" and
	// "3" with "2" active leave the buttons on.
	m_monitor->EnableButtons(std::none_of(m_registrations.begin(), m_registrations.end(),
					      [&](const Registration &r) { return r.session == active; }));
}

bool ServiceModule::ButtonsDisabledFor(const std::string &session) const
{
	std::lock_guard lock(m_buttonsMutex);
	return std::any_of(m_registrations.begin(), m_registrations.end(),
			   [&](const Registration &r) { return r.session == session; });
}

} // namespace m71k::halsvc
