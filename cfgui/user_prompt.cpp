/*
 * Supplies the process-wide prompt: a real modal QMessageBox unless a test has installed its own
 * IUserPrompt, which UserPrompt then returns instead.
 */
#include "cfgui/user_prompt.h"

namespace m71k::cfgui {

namespace {

class MessageBoxPrompt final : public IUserPrompt
{
public:
	QMessageBox::StandardButton Show(QWidget *parent, const Prompt &prompt) override
	{
		// A topmost box is created with no parent, so it is not tied to the page's window and
		// relies on the stay-on-top flag set below.
		QMessageBox box(prompt.icon, prompt.title, prompt.text, prompt.buttons,
				prompt.topmost ? nullptr : parent);
		if (prompt.topmost)
			box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint);
		if (prompt.defaultButton != QMessageBox::NoButton)
			box.setDefaultButton(prompt.defaultButton);
		return static_cast<QMessageBox::StandardButton>(box.exec());
	}
};

MessageBoxPrompt g_messageBoxes;
IUserPrompt *g_prompt = nullptr; // borrowed from a test

} // namespace

IUserPrompt &UserPrompt()
{
	return g_prompt ? *g_prompt : g_messageBoxes;
}

void SetUserPrompt(IUserPrompt *prompt)
{
	g_prompt = prompt;
}

} // namespace m71k::cfgui
