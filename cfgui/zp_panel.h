// The container of the configuration panel and of the document panel in
// the module form: tells the host when it is shown, hidden or resized.
#pragma once

#include <QWidget>

class ZPPanel : public QWidget
{
	Q_OBJECT
public:
	explicit ZPPanel(QWidget *parent = nullptr) : QWidget(parent) {}

signals:
	void shown();
	void hidden();
	void viewChanged(bool visible);
	void resized();

protected:
	void showEvent(QShowEvent *event) override;
	void hideEvent(QHideEvent *event) override;
	void resizeEvent(QResizeEvent *event) override;
};
