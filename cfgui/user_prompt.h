// The message boxes of the pages, behind a seam: production shows modal
// QMessageBox dialogs; tests record what would be shown and answer.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace m71k::cfgui {

struct Prompt {
	QMessageBox::Icon icon = QMessageBox::Information;
	QString title;
	QString text;
	QMessageBox::StandardButtons buttons = QMessageBox::Ok;
	QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
	bool topmost = false; // no parent, stays on top (property-page reminders)
};

class IUserPrompt
{
public:
	virtual ~IUserPrompt() = default;
	// Shows the box modally; the button the user chose.
	virtual QMessageBox::StandardButton Show(QWidget *parent, const Prompt &prompt) = 0;
};

// The process's prompt: the modal boxes unless a test put its own in
// (borrowed; the test keeps it alive until it puts nullptr back).
IUserPrompt &UserPrompt();
void SetUserPrompt(IUserPrompt *prompt);

} // namespace m71k::cfgui
