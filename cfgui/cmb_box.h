// A combo box whose list can be told to open right below it: inside a
// property sheet the style's own placement puts the popup over the box.
#pragma once

#include <QComboBox>

class CCmbBox : public QComboBox
{
	Q_OBJECT
public:
	explicit CCmbBox(QWidget *parent = nullptr) : QComboBox(parent) {}

	void setPopupBelow(bool below) { m_popupBelow = below; }
	bool popupBelow() const { return m_popupBelow; }

	void showPopup() override;

private:
	bool m_popupBelow = false;
};
