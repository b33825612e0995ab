// The property sheet: one tab per page of the plug-in, with OK, Cancel,
// Apply and Help below. Apply is enabled when a page reports a change and
// applies every page; OK applies and closes; Cancel closes. The pages are
// destroyed (and the scanner released by the plug-in) when the sheet is.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "cfgui/property_pages.h"

class QDialogButtonBox;
class QTabWidget;

namespace m71k::properties {

struct PageExports {
	GetHWPPCountFn count = nullptr;
	GetHWPPNameFn name = nullptr;
	CreateHWPropPageFn create = nullptr;
	DestroyHWPropPageFn destroy = nullptr;
	ApplyChangesFn apply = nullptr;
};

class PropertySheet : public QDialog
{
	Q_OBJECT
public:
	PropertySheet(const PageExports &exports, const std::u16string &objectClassId,
		      const std::u16string &serviceClassId, QWidget *parent = nullptr);
	~PropertySheet() override;

	// How many pages the plug-in built.
	int PageCount() const;
	void ShowPage(int index);
	QTabWidget *Tabs() const { return m_tabs; }

private:
	static void PageChanged(void *hostData, int32_t value);
	bool ApplyAll();
	void Help();

	PageExports m_exports;
	QTabWidget *m_tabs;
	QDialogButtonBox *m_buttons;
	std::vector<int32_t> m_created; // page indexes the plug-in built
};

} // namespace m71k::properties
