/*
 * Hosts the plug-in's property pages as tabs of a dialog with OK, Cancel, Apply and Help. The
 * constructor asks for every page name first, then creates each page in a fresh widget, dropping
 * pages whose create fails and keeping the indices of the rest in m_created. Those indices drive
 * Apply and the destructor's destroy calls. Pages report changes through PageChanged, whose host
 * data is this dialog; it enables Apply, which ApplyAll disables again only when every page
 * applied.
 */
#include "cfgui/properties/property_sheet.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace m71k::properties {

PropertySheet::PropertySheet(const PageExports &exports, const std::u16string &objectClassId,
			     const std::u16string &serviceClassId, QWidget *parent)
    : QDialog(parent), m_exports(exports), m_tabs(new QTabWidget(this)),
      m_buttons(new QDialogButtonBox(
	      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply | QDialogButtonBox::Help, this))
{
	setWindowTitle(tr("Scanner Properties"));
	auto *layout = new QVBoxLayout(this);
	layout->addWidget(m_tabs);
	layout->addWidget(m_buttons);
	m_buttons->button(QDialogButtonBox::Apply)->setEnabled(false);
	connect(m_buttons, &QDialogButtonBox::accepted, this, [this] {
		// OK closes the dialog only when every page applied; otherwise it stays open with Apply
		// still enabled.
		if (ApplyAll())
			accept();
	});
	connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
	connect(m_buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { ApplyAll(); });
	connect(m_buttons, &QDialogButtonBox::helpRequested, this, &PropertySheet::Help);

	const int32_t count = m_exports.count();
	// The names first, as the system's sheet asks for them.
	std::vector<QString> names;
	for (int32_t i = 0; i < count; ++i) {
		BSTR name = nullptr;
		// The name export reports success as 1; a failed or null name leaves an empty tab title.
		// Names are indexed by export number, so they still line up when an earlier page fails to
		// create.
		names.push_back(m_exports.name(i, &name) == 1 && name ? QString::fromUtf16(name) : QString());
		SysFreeString(name);
	}
	for (int32_t i = 0; i < count; ++i) {
		auto *page = new QWidget;
		auto *pageLayout = new QVBoxLayout(page);
		pageLayout->setContentsMargins(6, 6, 6, 6);
		// The page widget is the parent, this dialog the host data handed back to PageChanged, and
		// 1 means created.
		if (m_exports.create(i, page, this, objectClassId.c_str(), serviceClassId.c_str(), &PageChanged) != 1) {
			delete page;
			continue;
		}
		pageLayout->addStretch();
		m_tabs->addTab(page, names[static_cast<size_t>(i)]);
		m_created.push_back(i);
	}
}

PropertySheet::~PropertySheet()
{
	// Only pages whose create succeeded are destroyed.
	for (int32_t index : m_created)
		m_exports.destroy(index);
}

int PropertySheet::PageCount() const
{
	return m_tabs->count();
}

void PropertySheet::ShowPage(int index)
{
	m_tabs->setCurrentIndex(index);
}

void PropertySheet::PageChanged(void *hostData, int32_t value)
{
	auto *sheet = static_cast<PropertySheet *>(hostData);
	// Any value other than 1 is ignored, and nothing here disables Apply.
	if (value == 1)
		sheet->m_buttons->button(QDialogButtonBox::Apply)->setEnabled(true);
}

bool PropertySheet::ApplyAll()
{
	bool ok = true;
	// apply is called before ok is tested, so every page is applied even after an earlier one
	// failed.
	for (int32_t index : m_created)
		ok = m_exports.apply(index) == 1 && ok;
	// A page whose write failed said so and reported its change again.
	if (ok)
		m_buttons->button(QDialogButtonBox::Apply)->setEnabled(false);
	return ok;
}

void PropertySheet::Help()
{
	QMessageBox::information(this, windowTitle(),
				 tr("The scanner's help is not installed on this computer. The pages' tooltips "
				    "describe each option."));
}

} // namespace m71k::properties
