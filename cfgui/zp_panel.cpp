/*
 * Re-emits Qt show, hide and resize events as signals after the base handler runs; viewChanged
 * carries the visibility.
 */
#include "cfgui/zp_panel.h"

void ZPPanel::showEvent(QShowEvent *event)
{
	QWidget::showEvent(event);
	emit shown();
	emit viewChanged(true);
}

void ZPPanel::hideEvent(QHideEvent *event)
{
	QWidget::hideEvent(event);
	emit hidden();
	emit viewChanged(false);
}

void ZPPanel::resizeEvent(QResizeEvent *event)
{
	QWidget::resizeEvent(event);
	emit resized();
}
