// The store's logging state (the seam to the diagnostic logging).
#include "common/xmlstore/state.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k
{

namespace xmldetail
{

struct StoreLogs {
	std::u16string_view flavour;
};

bool ErrorLogOn(StoreLogs &, LogLayer) noexcept
{
	return false;
}

void LogError(StoreLogs &, LogLayer, const char *, ...)
{
}

} // namespace xmldetail

MSXML6Root::MSXML6Root(std::u16string_view flavourLogName)
    : m_state(std::make_unique<xmldetail::StoreState>()),
      m_logs(std::make_unique<xmldetail::StoreLogs>(xmldetail::StoreLogs { flavourLogName }))
{
	xmldetail::InitLibxml();
}

MSXML6Root::~MSXML6Root() = default;

void MSXML6Root::SetLogObject2(diag::CLogInterfacePtr &)
{
}

HRESULT MSXML6Root::LastResult() const noexcept
{
	return m_state->lastResult;
}

const XmlParseError &MSXML6Root::LastParseError() const noexcept
{
	return m_state->parseError;
}

} // namespace m71k
