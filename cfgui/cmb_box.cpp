#include "cfgui/cmb_box.h"

#include <QAbstractItemView>

void CCmbBox::showPopup()
{
	QComboBox::showPopup();
	if (!m_popupBelow)
		return;
	// The popup is the list view's top-level frame.
	if (QWidget *popup = view() ? view()->window() : nullptr; popup && popup != window())
		popup->move(mapToGlobal(rect().bottomLeft() + QPoint(0, 1)));
}
