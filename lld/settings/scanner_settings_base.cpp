/*
 * Keeps the supported-settings document of one scanner and derives from it the current document
 * and, through the virtual ConvertXmlToSettings, the scan parameters. SetCurrent applies a
 * client's settings document to a copy of the supported document: MatchChildren pairs nodes by
 * path, one Apply step runs per kind of setting, and BuildCurrent prunes the copy to its current
 * values and converts it. Reset builds the supported document from the model's resource, then runs
 * ApplyDisableButtons, ApplyNvData and BuildCurrent. Both paths assign m_supported, m_currentText
 * and m_currentDoc together, only after every step has succeeded. RefreshScanParameters reconverts
 * the current settings when the geometry changes.
 */
#include "lld/settings/scanner_settings_base.h"

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "common/diag/functrace.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "lld/settings/hardware_data.h"
#include "lld/settings/resources.h"
#include "lld/settings/setting_rules.h"
#include "lld/settings/settings_doc.h"

namespace m71k::settings {

using diag::U8;

namespace {

// A node's identity among its siblings: the same parts the node path uses.
struct NodeKey {
	// The name plus the optional ID and DependsOnValue attributes. An absent attribute (nullopt)
	// sorts before any present one, so a node without an ID never matches a node whose ID is
	// empty.
	std::u16string name;
	std::optional<std::u16string> id;
	std::optional<std::u16string> dependsOn;
	bool operator<(const NodeKey &o) const
	{
		return std::tie(name, id, dependsOn) < std::tie(o.name, o.id, o.dependsOn);
	}
};

NodeKey KeyOf(SettingsDoc &doc, const XmlNode &n)
{
	return { doc.Name(n), doc.Attr(n, u"ID"), doc.Attr(n, u"DependsOnValue") };
}

using Pair = std::pair<XmlNode, XmlNode>; // (new document, working document)

// The matched pairs sorted by kind. ApplyDocument hands each vector to one Apply step.
struct Matches {
	std::vector<Pair> enums, lists, ranges, frames, gammas, matrices, printer, vazeve;
	// Only logged. The subtree of a skipped node is never walked.
	std::vector<XmlNode> skipped; // new-document nodes without counterpart
};

// Pairs every node of the new document with the node of the same path in
// the working document, walking both trees together. Keys are compared as
// plain strings, so nothing a client writes into an ID can change which
// node is matched; each level is indexed once, so the cost is linear in
// the size of the documents.
void MatchChildren(SettingsDoc &in, const XmlNode &n, SettingsDoc &work, const XmlNode &w,
		   const std::u16string &parentName, Matches &m)
{
	// Keyed by NodeKey. emplace keeps the first of several working siblings with the same key, so
	// a later duplicate in the working document is never matched. Duplicates in the new document
	// all pair with that same first node.
	std::map<NodeKey, XmlNode> index;
	for (XmlNode &c : work.Children(w))
		index.emplace(KeyOf(work, c), std::move(c));

	for (const XmlNode &c : in.Children(n)) {
		NodeKey key = KeyOf(in, c);
		auto it = index.find(key);
		if (it == index.end()) {
			m.skipped.push_back(c);
			continue;
		}
		const XmlNode &wc = it->second;
		const std::u16string &name = key.name;
		// These leaf kinds are paired and not descended into. EightBit counts only under a Gamma
		// parent and TwelveBitMatrix only under a Matrix parent; elsewhere they fall through to
		// the recursive case.
		if (name == u"Enum") {
			m.enums.emplace_back(c, wc);
		} else if (name == u"Range") {
			m.ranges.emplace_back(c, wc);
		} else if (name == u"Frame") {
			m.frames.emplace_back(c, wc);
		} else if (name == u"EightBit" && parentName == u"Gamma") {
			m.gammas.emplace_back(c, wc);
		} else if (name == u"TwelveBitMatrix" && parentName == u"Matrix") {
			m.matrices.emplace_back(c, wc);
		} else if (name == u"PrinterEscString") {
			m.printer.emplace_back(c, wc);
		} else if (name == u"VazeveStreamRequestOption") {
			m.vazeve.emplace_back(c, wc);
		} else {
			// A List is recorded and also walked, so settings nested inside its items are matched
			// too.
			if (name == u"List")
				m.lists.emplace_back(c, wc);
			MatchChildren(in, c, work, wc, name, m);
		}
	}
}

// Direct children only, in document order.
std::vector<XmlNode> ChildrenNamed(SettingsDoc &doc, const XmlNode &n, std::u16string_view name)
{
	std::vector<XmlNode> out;
	for (XmlNode &c : doc.Children(n)) {
		if (doc.Name(c) == name)
			out.push_back(std::move(c));
	}
	return out;
}

// ParseMillionths yields the number in millionths, and the whole part is taken from that. Text
// that does not parse gives nullopt.
std::optional<int64_t> WholeNumber(std::u16string_view text)
{
	auto v = ParseMillionths(text);
	if (!v)
		return std::nullopt;
	// Floor towards minus infinity so -0.5 is -1, not 0.
	int64_t q = *v / 1000000;
	// C++ integer division truncates towards zero, and the remainder takes the dividend's sign,
	// hence the correction. Example: -2.5 is -2500000, and the quotient -2 with remainder -500000
	// becomes -3.
	if (*v % 1000000 < 0)
		q--;
	return q;
}

std::u16string Utf16(const std::string &s)
{
	return ToUtf16Lossy(s);
}

// The node path for a log line.
std::string PathOf(SettingsDoc &doc, const XmlNode &n)
{
	return U8(NodePath(doc, n));
}

} // namespace

// Values gathered while a document is applied. They reach the object only when SetCurrentImpl
// commits.
struct CLYNScannerSettingsBase::Pending {
	PowerTimeouts timeouts;
};

// The supported document starts unloaded, so GetSupported, GetCurrent and SetCurrent fail until a
// Reset succeeds.
CLYNScannerSettingsBase::CLYNScannerSettingsBase()
    : diag::CLogState(u"LYN ScannerSettingsBase"), m_supported(std::make_unique<SettingsDoc>())
{
}

CLYNScannerSettingsBase::~CLYNScannerSettingsBase() = default;

// False when no document is loaded or serialization fails.
bool CLYNScannerSettingsBase::GetSupported(std::u16string &out) const
{
	return m_supported->Loaded() && m_supported->Serialize(out);
}

bool CLYNScannerSettingsBase::HasSupported() const
{
	return m_supported->Loaded();
}

// Returns the text cached by the last successful build; out is untouched when nothing is loaded.
bool CLYNScannerSettingsBase::GetCurrent(std::u16string &out) const
{
	if (!m_supported->Loaded())
		return false;
	out = m_currentText;
	return true;
}

// size is only checked as a minimum of kGammaEntries, and each table is copied whole. source must
// index one of the m_scan.count converted sources. On false nothing is written.
bool CLYNScannerSettingsBase::GetGammaTable(uint8_t *red, uint8_t *green, uint8_t *blue, size_t size, int source) const
{
	if (!red || !green || !blue || size < kGammaEntries || source < 0 || source >= m_scan.count)
		return false;
	const SourceParameters &p = m_scan.sources[source];
	std::copy(p.red.begin(), p.red.end(), red);
	std::copy(p.green.begin(), p.green.end(), green);
	std::copy(p.blue.begin(), p.blue.end(), blue);
	return true;
}

// There is no size argument, so matrix must hold a whole ColorMatrix. source is checked like
// GetGammaTable's.
bool CLYNScannerSettingsBase::GetMartix(uint16_t *matrix, int source) const
{
	if (!matrix || source < 0 || source >= m_scan.count)
		return false;
	const ColorMatrix &m = m_scan.sources[source].matrix;
	std::copy(m.begin(), m.end(), matrix);
	return true;
}

namespace {

// Builds the node's path by climbing from the store's current node to the root and prepending one
// step per level. The context is saved first and restored at the end, so the caller's position in
// the store does not change.
template <class Store> std::u16string NodePathOfContext(Store &store)
{
	XmlSavedContextPtr saved = store.SaveContextPtr();
	if (!saved)
		return {};
	std::u16string path;
	typename Store::StringType name, value;
	// A value without a double quote is wrapped in double quotes, and one without a single quote
	// in single quotes. Otherwise the value goes through concat. Example: a"b becomes concat("a",
	// '"', "b").
	auto quote = [](std::u16string_view v) {
		// Same quoting as the settings documents' own paths.
		std::u16string out;
		if (v.find(u'"') == std::u16string_view::npos)
			return u"\"" + std::u16string(v) + u"\"";
		if (v.find(u'\'') == std::u16string_view::npos)
			return u"'" + std::u16string(v) + u"'";
		out = u"concat(\"";
		for (char16_t c : v)
			out += c == u'"' ? std::u16string(u"\", '\"', \"") : std::u16string(1, c);
		return out + u"\")";
	};
	// A Bstr is read through View(); the other string type converts to a view directly.
	auto view = [](const typename Store::StringType &s) -> std::u16string_view {
		if constexpr (std::is_same_v<typename Store::StringType, Bstr>)
			return s.View();
		else
			return s;
	};
	while (store.GetCurrentNodeName(name)) {
		std::u16string_view nv = view(name);
		// An empty name or one starting with '#' is not an element (for example the document
		// node), so the path ends there.
		if (nv.empty() || nv[0] == u'#')
			break;
		std::u16string step(1, u'/');
		step += nv;
		if (store.GetAttribute(u"ID", value))
			step += u"[@ID=" + quote(view(value)) + u"]";
		if (store.GetAttribute(u"DependsOnValue", value))
			step += u"[@DependsOnValue=" + quote(view(value)) + u"]";
		path.insert(0, step);
		// SeekParent fails at the top, which ends the climb.
		if (!store.SeekParent())
			break;
	}
	store.RestoreContext(saved.get());
	return path;
}

} // namespace

std::u16string CLYNScannerSettingsBase::GetNodePath(MSXML6StoreSTL &store)
{
	return NodePathOfContext(store);
}

std::u16string CLYNScannerSettingsBase::GetNodePath(MSXML6StoreBSTR &store)
{
	return NodePathOfContext(store);
}

// The trace is bound to rc, so it records the final return code. The whole input is logged only
// when the data log level includes info.
uint32_t CLYNScannerSettingsBase::SetCurrent(std::u16string_view settings)
{
	uint32_t rc = kSettingsFailed;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNScannerSettingsBase::SetCurrent", *this))
		trace->BindResult(rc);
	if (GetDataLogLevel() & diag::kLogInfo)
		_LogLargeFile("SetCurrent", settings, "xml", diag::kLogInfo);
	rc = SetCurrentImpl(settings);
	return rc;
}

// All changes go to a copy of the supported document, so a failing request leaves the object as it
// was. A missing supported document gives kSettingsFailed, while input that does not parse gives
// kSettingsInvalid.
uint32_t CLYNScannerSettingsBase::SetCurrentImpl(std::u16string_view settings)
{
	auto workDoc = std::make_unique<SettingsDoc>();
	SettingsDoc &work = *workDoc;
	if (!m_supported->Loaded() || !work.CopyFrom(*m_supported)) {
		M71K_LOG_ERROR("SetCurrent cannot parse strXML");
		return kSettingsFailed;
	}
	SettingsDoc in;
	if (!in.Parse(settings)) {
		M71K_LOG_ERROR("SetCurrent cannot parse strSettings");
		return kSettingsInvalid;
	}

	// Starts from the time-outs in force, so one the document cannot supply keeps its value.
	Pending pending { m_timeouts };
	uint32_t rc = ApplyDocument(work, in, pending);
	// kSettingsAdjusted still goes on: the adjusted values are committed, and the caller gets that
	// code back.
	if (rc != kSettingsOk && rc != kSettingsAdjusted)
		return rc;

	// Everything below either fails before touching the object or commits
	// all of it: scan parameters (inside the conversion, at its end), the
	// supported and current documents and the time-outs.
	std::u16string current;
	std::unique_ptr<SettingsDoc> currentDoc;
	// BuildCurrent restores m_docMaxWidth itself when it fails, so returning here changes no
	// member.
	if (!BuildCurrent(work, current, currentDoc)) {
		M71K_LOG_ERROR("SetCurrent failed because UpdateCurrent() failed");
		return kSettingsFailed;
	}
	m_supported = std::move(workDoc);
	m_currentText = std::move(current);
	m_currentDoc = std::move(currentDoc);
	m_timeouts = pending.timeouts;
	// The process-wide cache gets the new time-outs only after the object itself holds them.
	hwcache::SetPowerTimeouts(m_timeouts.sleep, m_timeouts.off, m_timeouts.erp);
	return rc;
}

// Pairs the documents, runs the steps and reads the time-outs. It returns kSettingsInvalid for a
// missing root, a root of another name or a document that matches no setting.
uint32_t CLYNScannerSettingsBase::ApplyDocument(SettingsDoc &work, SettingsDoc &in, Pending &pending)
{
	XmlNode inRoot = in.Root();
	XmlNode workRoot = work.Root();
	if (!inRoot || !workRoot)
		return kSettingsInvalid;
	// A document of another kind, or one that names no setting of this
	// scanner, would be "applied" by changing nothing: the caller must
	// learn that its settings were not taken.
	if (KeyOf(in, inRoot).name != KeyOf(work, workRoot).name) {
		M71K_LOG_ERROR("SetCurrent failed because the document is not a settings document - %s",
			       PathOf(in, inRoot).c_str());
		return kSettingsInvalid;
	}
	Matches m;
	MatchChildren(in, inRoot, work, workRoot, u"", m);
	for (const XmlNode &n : m.skipped)
		M71K_LOG_INFO("SetCurrent skipping %s", PathOf(in, n).c_str());
	if (m.enums.empty() && m.lists.empty() && m.ranges.empty() && m.frames.empty() && m.gammas.empty() &&
	    m.matrices.empty() && m.printer.empty() && m.vazeve.empty()) {
		M71K_LOG_ERROR("SetCurrent failed because the document names no setting of this scanner");
		return kSettingsInvalid;
	}

	// One step per kind of setting; the first error stops the update, an
	// adjustment only marks the result.
	using Step = uint32_t (CLYNScannerSettingsBase::*)(SettingsDoc &, SettingsDoc &, const NodePairs &);
	// The steps run in this order. ApplyFrame reads the Resolutions current value and the IsSet
	// image-source items from the working document, so it sees what the Enum and List steps of the
	// same request just set.
	const std::pair<Step, const NodePairs *> steps[] = {
		{ &CLYNScannerSettingsBase::ApplyEnums, &m.enums },
		{ &CLYNScannerSettingsBase::ApplyLists, &m.lists },
		{ &CLYNScannerSettingsBase::ApplyRanges, &m.ranges },
		{ &CLYNScannerSettingsBase::ApplyFrames, &m.frames },
		{ &CLYNScannerSettingsBase::ApplyGammaTables, &m.gammas },
		{ &CLYNScannerSettingsBase::ApplyMatrices, &m.matrices },
		{ &CLYNScannerSettingsBase::ApplyPrinterStrings, &m.printer },
		{ &CLYNScannerSettingsBase::ApplyVazeveOptions, &m.vazeve },
	};
	uint32_t rc = kSettingsOk;
	for (const auto &[step, pairs] : steps) {
		// A failing step leaves earlier changes in the working document, but SetCurrentImpl then
		// discards that document.
		const uint32_t s = (this->*step)(work, in, *pairs);
		if (s == kSettingsAdjusted)
			rc = kSettingsAdjusted;
		else if (s != kSettingsOk)
			return s;
	}
	// Read after every step, so the time-outs are the range values this request stored.
	TakePowerTimeouts(work, workRoot, pending);
	return rc;
}

// Exactly one value of each enumeration becomes current: the client's, or
// the default when the client marked none.
uint32_t CLYNScannerSettingsBase::ApplyEnums(SettingsDoc &work, SettingsDoc &in, const NodePairs &enums)
{
	// Every stored value loses IsCurrent first. Only values the client marks, or the defaults, end
	// up current.
	uint32_t rc = kSettingsOk;
	for (const auto &[n, w] : enums) {
		auto stored = ChildrenNamed(work, w, u"Value");
		// A supported Enum without values is reported as kSettingsInvalid.
		if (stored.empty()) {
			M71K_LOG_ERROR("SetCurrent failed because of bad Enum (no items)- %s", PathOf(work, w).c_str());
			return kSettingsInvalid;
		}
		for (const XmlNode &v : stored)
			work.RemoveAttr(v, u"IsCurrent");
		bool taken = false;
		for (const XmlNode &nv : ChildrenNamed(in, n, u"Value")) {
			if (!in.AttrIs(nv, u"IsCurrent", u"true"))
				continue;
			// Example: the client marks A and then B. B stays the only current value, and the
			// result becomes kSettingsAdjusted.
			if (taken) {
				M71K_LOG_ERROR(
					"SetCurrent failed because of bad Enum (more then one current value)- %s",
					PathOf(in, n).c_str());
				rc = kSettingsAdjusted;
				// The later value wins alone: an enumeration never
				// ends up with two current values.
				for (const XmlNode &v : stored)
					work.RemoveAttr(v, u"IsCurrent");
			}
			const std::u16string text = in.Text(nv);
			XmlNode match;
			for (const XmlNode &v : stored) {
				if (work.Text(v) == text) {
					match = v;
					break;
				}
			}
			// A current value that matches no stored value's text fails the whole request.
			if (!match) {
				M71K_LOG_ERROR("SetCurrent failed because of bad Enum (bad value)- %s",
					       PathOf(in, n).c_str());
				return kSettingsInvalid;
			}
			if (!work.SetAttr(match, u"IsCurrent", u"true"))
				return kSettingsFailed;
			taken = true;
		}
		if (!taken) {
			M71K_LOG_ERROR("SetCurrent failed because of bad Enum (no current value)- %s",
				       PathOf(in, n).c_str());
			// Every stored value marked IsDefault becomes current.
			for (const XmlNode &v : stored) {
				if (work.AttrIs(v, u"IsDefault", u"true"))
					work.SetAttr(v, u"IsCurrent", u"true");
			}
			rc = kSettingsAdjusted;
		}
	}
	return rc;
}

// The items the client set in each list (by ID), or the default items when
// it set none.
uint32_t CLYNScannerSettingsBase::ApplyLists(SettingsDoc &work, SettingsDoc &in, const NodePairs &lists)
{
	// IsSet and IsSelected are cleared on every stored item. Items are keyed by the full NodeKey,
	// so the client's item must match the stored item's DependsOnValue as well as its ID. This
	// step never reports an adjustment.
	for (const auto &[n, w] : lists) {
		auto storedItems = ChildrenNamed(work, w, u"Item");
		std::map<NodeKey, XmlNode> byKey;
		for (const XmlNode &it : storedItems) {
			work.RemoveAttr(it, u"IsSet");
			work.RemoveAttr(it, u"IsSelected");
			byKey.emplace(KeyOf(work, it), it);
		}
		bool anySet = false;
		for (const XmlNode &ni : ChildrenNamed(in, n, u"Item")) {
			// Items the client did not set are ignored entirely, including their IsSelected.
			if (!in.AttrIs(ni, u"IsSet", u"true"))
				continue;
			if (!in.Attr(ni, u"ID")) {
				M71K_LOG_ERROR("SetCurrent failed because of bad List (no ID)- %s",
					       PathOf(in, ni).c_str());
				return kSettingsInvalid;
			}
			auto it = byKey.find(KeyOf(in, ni));
			if (it == byKey.end()) {
				M71K_LOG_ERROR("SetCurrent failed because of bad List (bad tag)- %s",
					       PathOf(in, ni).c_str());
				return kSettingsInvalid;
			}
			if (!work.SetAttr(it->second, u"IsSet", u"true"))
				return kSettingsFailed;
			anySet = true;
			auto name = in.Attr(ni, u"Name");
			// IsSelected is kept only for Stream, ImageSource and DocumentSource items, and only
			// when the item is also set.
			if (name && (*name == u"Stream" || *name == u"ImageSource" || *name == u"DocumentSource") &&
			    in.AttrIs(ni, u"IsSelected", u"true"))
				work.SetAttr(it->second, u"IsSelected", u"true");
		}
		// A list the client left empty falls back to the items marked IsSetByDefault.
		if (!anySet) {
			for (const XmlNode &it : storedItems) {
				if (work.AttrIs(it, u"IsSetByDefault", u"true"))
					work.SetAttr(it, u"IsSet", u"true");
			}
		}
	}
	return kSettingsOk;
}

// Each range value is checked against the supported limits and step; one
// that fails the check is stored adjusted.
uint32_t CLYNScannerSettingsBase::ApplyRanges(SettingsDoc &work, SettingsDoc &in, const NodePairs &ranges)
{
	// Faults in the supported document (no Value, or no Minimum, Maximum or Step) give
	// kSettingsFailed. Faults in the client's document give kSettingsInvalid.
	uint32_t rc = kSettingsOk;
	for (const auto &[n, w] : ranges) {
		XmlNode sv = work.Child(w, u"Value");
		if (!sv) {
			M71K_LOG_ERROR("SetCurrent failed because of bad Supported settings XML - %s",
				       PathOf(work, w).c_str());
			return kSettingsFailed;
		}
		auto num = [&](std::u16string_view attr) -> std::optional<int64_t> {
			auto a = work.Attr(sv, attr);
			return a ? ParseMillionths(*a) : std::nullopt;
		};
		auto mn = num(u"Minimum"), mx = num(u"Maximum"), st = num(u"Step");
		if (!mn || !mx || !st) {
			M71K_LOG_ERROR("SetCurrent failed because of bad Supported settings XML(%s) - %s",
				       !mn   ? "Min"
				       : !mx ? "Max"
					     : "Step",
				       PathOf(work, w).c_str());
			return kSettingsFailed;
		}
		XmlNode nv = in.Child(n, u"Value");
		if (!nv) {
			M71K_LOG_ERROR("SetCurrent failed because of bad Range (no value)- %s", PathOf(in, n).c_str());
			return kSettingsInvalid;
		}
		const std::u16string text = in.Text(nv);
		auto value = ParseMillionths(text);
		if (!value) {
			// Never stored: a number that does not parse would make
			// every later reader of the document guess.
			M71K_LOG_ERROR("SetCurrent failed because of bad Range (bad value)- %s", PathOf(in, n).c_str());
			return kSettingsInvalid;
		}
		RangeCheck c = CheckRange(*value, *mn, *mx, *st);
		bool ok;
		// The text stored is the text CheckRange produced. A value that passes is stored as the
		// client wrote it, not re-formatted.
		if (c.adjusted) {
			M71K_LOG_ERROR("SetCurrent failed because of bad Range (value out of range)- %s",
				       PathOf(in, n).c_str());
			rc = kSettingsAdjusted;
			ok = work.SetText(sv, Utf16(c.text));
		} else {
			ok = work.SetText(sv, text);
		}
		if (!ok) {
			M71K_LOG_ERROR("SetCurrent failed because SetString failed- %s", PathOf(work, w).c_str());
			return kSettingsFailed;
		}
	}
	return rc;
}

uint32_t CLYNScannerSettingsBase::ApplyFrames(SettingsDoc &work, SettingsDoc &in, const NodePairs &frames)
{
	uint32_t rc = kSettingsOk;
	// The first frame that fails hard stops the loop; adjustments only mark the result.
	for (const auto &[n, w] : frames) {
		uint32_t frc = ApplyFrame(work, in, n, w);
		if (frc != kSettingsOk && frc != kSettingsAdjusted)
			return frc;
		if (frc == kSettingsAdjusted)
			rc = kSettingsAdjusted;
	}
	return rc;
}

// A gamma table the client sends must parse before it is stored.
uint32_t CLYNScannerSettingsBase::ApplyGammaTables(SettingsDoc &work, SettingsDoc &in, const NodePairs &gammas)
{
	for (const auto &[n, w] : gammas) {
		// Each channel is optional. A channel the client omits keeps its stored table.
		for (const char16_t *ch : { u"Red", u"Green", u"Blue", u"Gray" }) {
			XmlNode nc = in.Child(n, ch);
			if (!nc)
				continue;
			const std::u16string text = in.Text(nc);
			GammaTable t;
			if (ParseGamma(text, t.data()) != ParseStatus::Ok) {
				M71K_LOG_ERROR("SetCurrent failed to parse %s Gamma table - %s", U8(ch).c_str(),
					       PathOf(in, nc).c_str());
				// A table that does not parse gives kSettingsBadValue and ends the request, even
				// when the working document has no such channel.
				return kSettingsBadValue;
			}
			XmlNode wc = work.Child(w, ch);
			if (!wc) {
				M71K_LOG_INFO("SetCurrent skipping %s", PathOf(in, nc).c_str());
				continue;
			}
			if (!work.SetText(wc, text)) {
				M71K_LOG_ERROR("SetCurrent failed to set %s Gamma table - %s", U8(ch).c_str(),
					       PathOf(work, wc).c_str());
				return kSettingsFailed;
			}
		}
	}
	return kSettingsOk;
}

// Likewise a colour matrix.
uint32_t CLYNScannerSettingsBase::ApplyMatrices(SettingsDoc &work, SettingsDoc &in, const NodePairs &matrices)
{
	for (const auto &[n, w] : matrices) {
		// The matrix is the whole text of the TwelveBitMatrix element.
		const std::u16string text = in.Text(n);
		ColorMatrix mtx;
		if (ParseMatrix(text, mtx.data()) != ParseStatus::Ok) {
			M71K_LOG_ERROR("SetCurrent failed to parse 3x3 Matrix - %s", PathOf(in, n).c_str());
			return kSettingsBadValue;
		}
		if (!work.SetText(w, text)) {
			M71K_LOG_ERROR("SetCurrent failed to set 3x3 Matrix - %s", PathOf(work, w).c_str());
			return kSettingsFailed;
		}
	}
	return kSettingsOk;
}

uint32_t CLYNScannerSettingsBase::ApplyPrinterStrings(SettingsDoc &work, SettingsDoc &in, const NodePairs &printer)
{
	for (const auto &[n, w] : printer) {
		// Stored as sent, without any check of its content.
		if (!work.SetText(w, in.Text(n))) {
			M71K_LOG_ERROR("SetCurrent failed to PrinterEscString - %s", PathOf(work, w).c_str());
			return kSettingsFailed;
		}
	}
	return kSettingsOk;
}

// Replaced whole by the client's subtree.
uint32_t CLYNScannerSettingsBase::ApplyVazeveOptions(SettingsDoc &work, SettingsDoc &in, const NodePairs &vazeve)
{
	for (const auto &[n, w] : vazeve) {
		// ReplaceWith takes the client's subtree from in.
		if (!work.ReplaceWith(w, in, n))
			return kSettingsFailed;
	}
	return kSettingsOk;
}

// The power time-outs of the accepted document; one that is missing or out
// of range keeps the value before.
void CLYNScannerSettingsBase::TakePowerTimeouts(SettingsDoc &work, const XmlNode &workRoot, Pending &pending)
{
	// The first HardwareSettings descendant. Each time-out is read from <name>/Range/Value and
	// floored by WholeNumber, so 30.7 becomes 30, and it must fit 0 to 65535.
	XmlNode hw = work.Descendant(workRoot, u"HardwareSettings");
	auto timeout = [&](std::u16string_view name, uint16_t &out) {
		XmlNode v = hw ? work.ChildPath(work.Child(hw, name), u"Range/Value") : nullptr;
		auto n = v ? WholeNumber(work.Text(v)) : std::nullopt;
		if (!n || *n < 0 || *n > 0xFFFF) {
			M71K_LOG_ERROR("SetCurrent failed because cannot find Timeout value in Supported settings");
			return;
		}
		out = static_cast<uint16_t>(*n);
	};
	timeout(u"SleepTimeout", pending.timeouts.sleep);
	timeout(u"OffTimeout", pending.timeouts.off);
	timeout(u"ERPTimeout", pending.timeouts.erp);
}

// Takes the limits from the working document, picks the maximum length, merges the client's four
// parts over the stored ones and lets CheckFrame bring them within limits. It returns
// kSettingsAdjusted when CheckFrame changed anything.
uint32_t CLYNScannerSettingsBase::ApplyFrame(SettingsDoc &work, SettingsDoc &in, const XmlNode &n, const XmlNode &w)
{
	// The current resolution of the stream the frame belongs to.
	int64_t res = 0;
	// Read from a Resolutions sibling of the frame's parent; res stays 0 when it is absent or does
	// not parse.
	if (XmlNode r = work.Child(work.Parent(w), u"Resolutions")) {
		if (auto v = CurrentValue(work, r))
			res = WholeNumber(*v).value_or(0);
	}
	// The limits of the document source: the frame's path cut before
	// "ImageSources", with "Limits" appended.
	XmlNode docSource;
	// The nearest ImageSources ancestor; without one, limits stays null and the call fails below.
	for (XmlNode p = work.Parent(w); p; p = work.Parent(p)) {
		if (work.Name(p) == u"ImageSources") {
			docSource = work.Parent(p);
			break;
		}
	}
	XmlNode limits = docSource ? work.Child(docSource, u"Limits") : nullptr;
	auto lim = [&](std::u16string_view name) -> std::optional<int64_t> {
		XmlNode x = limits ? work.ChildPath(limits, name) : nullptr;
		return x ? WholeNumber(work.Text(x)) : std::nullopt;
	};
	FrameLimits fl;
	auto width = lim(u"Width"), minWidth = lim(u"MinWidth"), minLength = lim(u"MinLength");
	if (!width || !minWidth || !minLength) {
		M71K_LOG_ERROR("SetCurrent failed because of bad Supported settings(Frame.Width) - %s",
			       PathOf(work, w).c_str());
		return kSettingsFailed;
	}
	fl.maxWidth = *width;
	fl.minWidth = *minWidth;
	fl.minLength = *minLength;
	std::optional<int64_t> maxLength;
	auto longLength = lim(u"LongLength");
	auto longLines = lim(u"LongLengthLines");
	XmlNode atDpi = limits ? work.Child(limits, u"LongLengthAtDPI") : nullptr;
	// Lines are turned into a length at the current resolution, and LongLength caps the result.
	// Example: 10000 lines at res 300 give 10000*1000/300 = 33333 (truncated), and a LongLength of
	// 30000 lowers it to 30000.
	if (longLines && res > 0) {
		maxLength = *longLines * 1000 / res;
		if (longLength && *longLength < *maxLength)
			maxLength = longLength;
	} else if (atDpi) {
		// At or above the threshold, or when no threshold parses, the number read from the
		// LongLengthAtDPI element's text is kept.
		maxLength = WholeNumber(work.Text(atDpi));
		int selected = 0;
		for (const XmlNode &it : work.Descendants(docSource, u"Item")) {
			if (work.AttrIs(it, u"Name", u"ImageSource") && work.AttrIs(it, u"IsSet", u"true"))
				selected++;
		}
		// Two or more set ImageSource items count as duplex. Example: with a DuplexResolution of
		// 300 and res 200, the long length (or else Length) applies.
		XmlNode t = work.Child(atDpi, selected >= 2 ? u"DuplexResolution" : u"SimplexResolution");
		auto threshold = t ? WholeNumber(work.Text(t)) : std::nullopt;
		if (threshold && res < *threshold)
			maxLength = longLength ? longLength : lim(u"Length");
	} else {
		maxLength = longLength ? longLength : lim(u"Length");
	}
	if (!maxLength) {
		M71K_LOG_ERROR("SetCurrent failed because of bad Supported settings(Frame.Length) - %s",
			       PathOf(work, w).c_str());
		return kSettingsFailed;
	}
	fl.maxLength = *maxLength;

	static const char16_t *const kParts[] = { u"Top", u"Left", u"Width", u"Length" };
	int64_t vals[4];
	for (int i = 0; i < 4; i++) {
		XmlNode nc = in.Child(n, kParts[i]);
		XmlNode wc = work.Child(w, kParts[i]);
		std::optional<int64_t> v;
		if (nc) {
			v = WholeNumber(in.Text(nc));
			if (!v) {
				M71K_LOG_ERROR("SetCurrent failed because of bad Frame.%s value - %s",
					       U8(kParts[i]).c_str(), PathOf(in, n).c_str());
				return kSettingsInvalid;
			}
		} else {
			// A part the client left out keeps its stored value.
			v = wc ? WholeNumber(work.Text(wc)) : std::nullopt;
		}
		// A part missing in both documents counts as 0.
		vals[i] = v.value_or(0);
	}
	// The parts go to CheckFrame in the order top, left, width, length. The flags say which of
	// them it had to change.
	FrameCheck c = CheckFrame({ vals[0], vals[1], vals[2], vals[3] }, fl);
	if (c.topBad)
		M71K_LOG_ERROR("SetCurrent failed because of bad Frame.Top value - %s", PathOf(in, n).c_str());
	if (c.leftBad)
		M71K_LOG_ERROR("SetCurrent failed because of bad Frame.Left value - %s", PathOf(in, n).c_str());
	if (c.lengthBad)
		M71K_LOG_ERROR("SetCurrent failed because of bad Frame.Length value - %s", PathOf(in, n).c_str());
	if (c.widthBad)
		M71K_LOG_ERROR("SetCurrent failed because of bad Frame.Width value - %s", PathOf(in, n).c_str());
	const int64_t out[4] = { c.values.top, c.values.left, c.values.width, c.values.length };
	// CheckFrame's values are always written, and a part the working frame lacks is appended, so
	// the frame ends with all four parts.
	for (int i = 0; i < 4; i++) {
		XmlNode wc = work.Child(w, kParts[i]);
		bool ok = wc ? work.SetText(wc, ToUtf16Decimal(out[i]))
			     : static_cast<bool>(work.AppendChild(w, kParts[i], ToUtf16Decimal(out[i])));
		if (!ok) {
			M71K_LOG_ERROR("SetCurrent failed to set Frame.%s - %s", U8(kParts[i]).c_str(),
				       PathOf(work, w).c_str());
			return kSettingsFailed;
		}
	}
	for (const char16_t *part : kParts) {
		XmlNode nc = in.Child(n, part);
		auto os = nc ? in.Attr(nc, u"OverScan") : std::nullopt;
		// Only an attribute the client actually sent is copied.
		if (os && (os->empty() || *os == u"Off" || *os == u"On" || *os == u"Auto"))
			work.SetAttr(work.Child(w, part), u"OverScan", *os);
	}
	return c.adjusted ? kSettingsAdjusted : kSettingsOk;
}

namespace {

// Inside a List or Enum, a child survives only if it is current, has Usage Setup or is set.
// Children of other nodes all survive, and survivors are pruned in turn.
void RemoveNonCurrent(SettingsDoc &doc, const XmlNode &node)
{
	const std::u16string name = doc.Name(node);
	const bool filter = name == u"List" || name == u"Enum";
	for (const XmlNode &c : doc.Children(node)) {
		if (filter && !doc.AttrIs(c, u"IsCurrent", u"true") && !doc.AttrIs(c, u"Usage", u"Setup") &&
		    !doc.AttrIs(c, u"IsSet", u"true")) {
			doc.Remove(c);
			continue;
		}
		RemoveNonCurrent(doc, c);
	}
}

} // namespace

// Builds the current document from a copy of supported: it prunes non-current values and all
// Limits, then serializes and converts the copy. On success the text and document go to the out
// arguments, and nothing else is committed here.
bool CLYNScannerSettingsBase::BuildCurrent(SettingsDoc &supported, std::u16string &currentText,
					   std::unique_ptr<SettingsDoc> &currentDoc)
{
	auto copyDoc = std::make_unique<SettingsDoc>();
	SettingsDoc &copy = *copyDoc;
	if (!copy.CopyFrom(supported))
		return false;
	XmlNode root = copy.Root();
	if (!root)
		return false;

	// The width limit of the selected document source, for scanners that
	// report none; read before the limits leave the document.
	const int64_t savedMaxWidth = m_docMaxWidth;
	// Only the first set DocumentSource item counts, and a width that is missing or not positive
	// keeps the previous value.
	for (const XmlNode &it : copy.Descendants(root, u"Item")) {
		if (copy.AttrIs(it, u"Name", u"DocumentSource") && copy.AttrIs(it, u"IsSet", u"true")) {
			if (XmlNode w = copy.ChildPath(it, u"Limits/Width")) {
				if (auto v = WholeNumber(copy.Text(w)); v && *v > 0)
					m_docMaxWidth = *v;
			}
			break;
		}
	}

	RemoveNonCurrent(copy, root);
	for (const XmlNode &l : copy.Descendants(root, u"Limits"))
		copy.Remove(l);
	std::u16string text;
	// The copy is serialized before it is converted; if either fails, m_docMaxWidth is put back so
	// a failed build changes no member.
	if (!copy.Serialize(text) || !ConvertXmlToSettings(copy)) {
		M71K_LOG_ERROR("UpdateCurrent failed because ConvertXmlToSettings failed");
		m_docMaxWidth = savedMaxWidth;
		return false;
	}
	currentText = std::move(text);
	currentDoc = std::move(copyDoc);
	return true;
}

void CLYNScannerSettingsBase::SetGeometry(const Geometry &g)
{
	m_geometry = g;
	// The refresh result is not passed on; a failure is only logged there.
	RefreshScanParameters();
}

// The window records must always be those of the current settings and the
// scanner as it is now: a job must never scan with records converted
// before the model's geometry or its width were known.
bool CLYNScannerSettingsBase::RefreshScanParameters()
{
	// No current settings yet means there is nothing to convert, which counts as success.
	if (m_currentText.empty())
		return true;
	// The kept parsed document spares a second parse; the text is parsed only when no document is
	// kept.
	if (!(m_currentDoc ? ConvertXmlToSettings(*m_currentDoc) : ConvertXmlToSettings(m_currentText))) {
		M71K_LOG_ERROR("RefreshScanParameters failed because ConvertXmlToSettings failed");
		return false;
	}
	return true;
}

// Rebuilds the current settings from the supported document as it stands; the supported document
// itself is not changed.
bool CLYNScannerSettingsBase::UpdateCurrent()
{
	int32_t ok = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNScannerSettingsBase::UpdateCurrent", *this))
		trace->BindResult(ok);
	if (!m_supported->Loaded())
		return false;
	std::u16string current;
	std::unique_ptr<SettingsDoc> currentDoc;
	if (!BuildCurrent(*m_supported, current, currentDoc))
		return false;
	m_currentText = std::move(current);
	m_currentDoc = std::move(currentDoc);
	ok = 1;
	return true;
}

void CLYNScannerSettingsBase::ApplyDisableButtons(SettingsDoc &doc)
{
	// A missing registry value reads as 0, which leaves the document alone. Only bits 0x8000 and
	// 0x4000 are used.
	auto value = RegReadDword(Hive::LocalMachine, u"Software\\Orvendale\\" + m_model.modelName, u"DisableButtons");
	const uint32_t bits = value.value_or(0) & 0xC000;
	XmlNode root = doc.Root();
	std::vector<XmlNode> sources;
	for (XmlNode &it : doc.Descendants(root, u"Item")) {
		if (doc.AttrIs(it, u"Name", u"DocumentSource"))
			sources.push_back(std::move(it));
	}
	// At least two document sources are needed, so this never removes the last one.
	if (bits == 0 || sources.size() < 2)
		return;
	auto find = [&](std::u16string_view id) -> XmlNode {
		for (const XmlNode &s : sources) {
			if (doc.AttrIs(s, u"ID", id))
				return s;
		}
		return nullptr;
	};
	// 0x8000 removes the ADF source, even when 0x4000 is also set. 0x4000 alone removes Flatbed,
	// or Tray when there is no Flatbed. Example: 0xC000 removes ADF.
	XmlNode victim = (bits & 0x8000) ? find(u"ADF") : find(u"Flatbed");
	if (!victim && !(bits & 0x8000))
		victim = find(u"Tray");
	if (!victim)
		return;
	doc.Remove(victim);
	// Continues only when exactly one source remains after the removal.
	if (sources.size() - 1 != 1)
		return;
	XmlNode modes = doc.ChildPath(root, u"DocumentSourceModes/Enum");
	if (!modes)
		return;
	// With a single source, FixedMultiSource is removed and SingleSource becomes the only current
	// and default mode.
	for (const XmlNode &v : ChildrenNamed(doc, modes, u"Value")) {
		const std::u16string t = doc.Text(v);
		if (t == u"FixedMultiSource") {
			doc.Remove(v);
		} else if (t == u"SingleSource") {
			doc.SetAttr(v, u"IsCurrent", u"true");
			doc.SetAttr(v, u"IsDefault", u"true");
		} else {
			doc.RemoveAttr(v, u"IsCurrent");
			doc.RemoveAttr(v, u"IsDefault");
		}
	}
}

// The base model has no hardware data to merge, so it accepts the document as it is.
bool CLYNScannerSettingsBase::ApplyNvData(SettingsDoc &)
{
	return true;
}

bool CLYNScannerSettingsBase::Reset()
{
	// An empty resource text counts as a missing resource.
	const std::u16string_view text = XmlResourceText(m_model.settingsResource);
	if (text.empty()) {
		M71K_LOG_ERROR(
			"Reset failed because CLYNBaseLLD::GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
		return false;
	}
	// The scanner's open has just read the same resource for the power
	// time-out limits: its tree is taken over, not parsed again.
	return ResetTraced(text, true);
}

bool CLYNScannerSettingsBase::ResetFrom(std::u16string_view text)
{
	return ResetTraced(text, false);
}

// Traces the reset under one name, whichever of Reset and ResetFrom called it.
bool CLYNScannerSettingsBase::ResetTraced(std::u16string_view text, bool resource)
{
	int32_t ok = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNScannerSettingsBase::Reset", *this))
		trace->BindResult(ok);
	ok = ResetFromImpl(text, resource);
	return ok != 0;
}

// Parses the document, removes disabled sources, merges the hardware data and builds the current
// settings. The members are assigned only after all of these succeed, so a failed reset keeps the
// previous state.
bool CLYNScannerSettingsBase::ResetFromImpl(std::u16string_view text, bool resource)
{
	auto doc = std::make_unique<SettingsDoc>();
	if (!(resource ? doc->ParseKept(text) : doc->Parse(text))) {
		M71K_LOG_ERROR("Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s",
			       doc->Store().LastParseError().reason.c_str());
		return false;
	}
	ApplyDisableButtons(*doc);

	// Counted after ApplyDisableButtons, so a removed source does not count. Both kinds must
	// remain for m_feederAndFlatbed to be set.
	bool feeder = false, flatbed = false;
	for (const XmlNode &it : doc->Descendants(doc->Root(), u"Item")) {
		if (!doc->AttrIs(it, u"Name", u"DocumentSource"))
			continue;
		auto type = doc->Attr(it, u"Type");
		feeder |= type && (*type == u"ADF" || *type == u"Feeder");
		flatbed |= type && *type == u"Flatbed";
	}

	if (!ApplyNvData(*doc)) {
		M71K_LOG_ERROR("Reset failed because ApplyNvData() failed");
		return false;
	}
	std::u16string current;
	std::unique_ptr<SettingsDoc> currentDoc;
	if (!BuildCurrent(*doc, current, currentDoc)) {
		M71K_LOG_ERROR("Reset failed because UpdateCurrent() failed");
		return false;
	}
	m_supported = std::move(doc);
	m_currentText = std::move(current);
	m_currentDoc = std::move(currentDoc);
	m_feederAndFlatbed = feeder && flatbed;
	return true;
}

} // namespace m71k::settings
