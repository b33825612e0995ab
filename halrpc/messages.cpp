/*
 * Helpers over the message types: naming ops, sorting VARIANT types into the forms they travel in,
 * converting between LynVariant and the wire Var, and reading or setting a reply body's HRESULT.
 * Both conversions switch on FormOf, so moving a type to another form changes both together.
 */
#include "halrpc/messages.h"

#include <cstring>

namespace m71k::halrpc {

const char *OpName(Op op)
{
	static constexpr const char *kNames[] = { "HELLO", "LOCK",	 "UNLOCK",     "CONTROL", "READ",
						  "ABORT", "GET_ACCESS", "SET_OPTION", "BYE" };
	static_assert(std::size(kNames) == kOpCount);
	const auto i = static_cast<size_t>(op);
	// Ops start at 1, so op n names kNames[n-1]; 0 or anything above kOpCount gives "?".
	return i >= 1 && i <= kOpCount ? kNames[i - 1] : "?";
}

VarForm FormOf(VARTYPE vt)
{
	switch (vt) {
	case VT_EMPTY:
	case VT_NULL:
		return VarForm::None;
	case VT_I1:
	case VT_UI1:
	case VT_I2:
	case VT_UI2:
	case VT_I4:
	case VT_UI4:
	case VT_INT:
	case VT_UINT:
	case VT_BOOL:
	case VT_I8:
	case VT_UI8:
		return VarForm::Value;
	case VT_BSTR:
		return VarForm::Text;
	case VT_ARRAY | VT_UI1:
		return VarForm::Bytes;
	default:
		return VarForm::Unsupported;
	}
}

Var ToWire(const LynVariant &v)
{
	Var w;
	w.vt = v.vt;
	switch (FormOf(v.vt)) {
	case VarForm::Value:
		// Value types copy the whole 8-byte field, whatever their width.
		w.value = v.ullVal;
		break;
	case VarForm::Text:
		// A null BSTR leaves text as nullopt, keeping it apart from an empty string on the wire.
		if (v.bstrVal)
			w.text.emplace(v.bstrVal, SysStringLen(v.bstrVal));
		break;
	case VarForm::Bytes:
		if (v.parray)
			w.bytes.assign(v.parray->data, v.parray->data + v.parray->count);
		break;
	case VarForm::None:
	case VarForm::Unsupported:
		break;
	}
	return w;
}

HRESULT FromWire(const Var &w, LynVariant &out)
{
	LynVariant v;
	v.vt = w.vt;
	switch (FormOf(w.vt)) {
	case VarForm::Value:
		v.ullVal = w.value;
		break;
	case VarForm::Text:
		if (w.text) {
			v.bstrVal = SysAllocStringLen(w.text->data(), static_cast<uint32_t>(w.text->size()));
			if (!v.bstrVal)
				return E_OUTOFMEMORY;
		}
		break;
	case VarForm::Bytes:
		if (!VariantMakeByteArray(v, static_cast<uint32_t>(w.bytes.size())))
			return E_OUTOFMEMORY;
		if (!w.bytes.empty())
			std::memcpy(v.parray->data, w.bytes.data(), w.bytes.size());
		break;
	case VarForm::None:
		break;
	case VarForm::Unsupported:
		// Unsupported types fail here, so decoding them is not a structural error.
		return E_INVALIDARG;
	}
	// out is assigned only after every step succeeded, so a failure leaves it untouched.
	out = v;
	return S_OK;
}

ReplyBody FailedReply(Op op, HRESULT hr)
{
	ReplyBody body = MakeBody<ReplyBody>(op);
	// Every reply type has an hr field, so one generic lambda covers all alternatives; other
	// fields keep MakeBody's defaults.
	std::visit([&](auto &m) { m.hr = hr; }, body);
	return body;
}

HRESULT ResultOf(const ReplyBody &body)
{
	return std::visit([](const auto &m) { return m.hr; }, body);
}

} // namespace m71k::halrpc
