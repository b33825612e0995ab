// A scripted scanner for the panel's widget tests: documents in, the
// calls the pages make recorded; one QApplication per test process on the
// offscreen platform; a prompt that records the boxes and answers them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "cfgui/access_policy.h"
#include "cfgui/scanner_access.h"
#include "cfgui/user_prompt.h"

namespace m71k::cfgui::test {

// The application of this test process (offscreen), made once.
QApplication &App();

struct Call {
	int32_t code = 0;
	std::optional<std::u16string> xmlIn;
	std::optional<uint32_t> ui4In;
};

class FakeScanner final : public IScannerAccess
{
public:
	FakeScanner();

	HRESULT LockScanner(int32_t processId, uint32_t timeoutMs, uint32_t &status) override;
	HRESULT UnlockScanner(uint32_t &status) override;
	HRESULT Control(int32_t code, const std::optional<std::u16string> &xmlIn, std::optional<uint32_t> ui4In,
			std::optional<std::u16string> &xmlOut) override;
	HRESULT GetAccess(PanelAccess &access) override;
	HRESULT SetOption(const std::u16string &section, const std::u16string &key,
			  const std::u16string &value) override;

	// The calls of one code, in order.
	std::vector<Call> CallsOf(int32_t code) const;

	// Scripted answers: the information document (code 4), the supported
	// settings (6; also the current settings, 7, unless set apart).
	std::u16string info;
	std::u16string supported;
	std::optional<std::u16string> current;
	std::map<int32_t, HRESULT> results; // per code; S_OK when absent
	HRESULT lockResult = S_OK;
	HRESULT optionResult = S_OK;
	PanelAccess access { PanelLevel::Administrator, 0x1F };

	std::vector<Call> calls;
	std::vector<std::string> events; // "lock", "unlock", "control <code>", "option <key>=<value>"
	std::vector<std::pair<std::u16string, std::u16string>> options; // key, value written
};

// The information document with the given counters and power times
// (a missing optional leaves its element out).
std::u16string InfoDocument(uint64_t roller, uint64_t pad, uint64_t cleaned, std::optional<int> sleep = 15,
			    std::optional<int> off = 0, std::optional<int> erp = 15);
// Supported settings with the power ranges' minimums and current values,
// the document handling, and extra elements inside <Settings>.
std::u16string SupportedDocument(int sleepMin = 1, int offMin = 0, int erpMin = 0, int sleep = 15, int off = 0,
				 int erp = 15, const char16_t *paper = u"Normal", const std::u16string &extra = u"",
				 bool withDefaults = true);

struct Shown {
	QMessageBox::Icon icon;
	QString title, text;
};

class RecordingPrompt final : public IUserPrompt
{
public:
	RecordingPrompt() { SetUserPrompt(this); }
	~RecordingPrompt() override { SetUserPrompt(nullptr); }
	QMessageBox::StandardButton Show(QWidget *, const Prompt &prompt) override
	{
		shown.push_back({ prompt.icon, prompt.title, prompt.text });
		return answer;
	}
	std::vector<Shown> shown;
	QMessageBox::StandardButton answer = QMessageBox::Ok;
};

class FixedPolicy final : public IAccessPolicy
{
public:
	explicit FixedPolicy(PanelLevel level) : m_level(level) { SetAccessPolicy(this); }
	~FixedPolicy() override { SetAccessPolicy(nullptr); }
	PanelAccess AccessOf(IScannerAccess *) override
	{
		return { m_level, m_level == PanelLevel::Administrator ? 0x1Fu : 0x5u };
	}

private:
	PanelLevel m_level;
};

// Writes $M71K_CONFIG_DIR/HWProps.ini with these lines.
void WriteOptions(const std::string &text);

} // namespace m71k::cfgui::test
