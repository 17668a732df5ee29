#!/usr/bin/env bash
# The WordlarkIme DLL under Wine: the x86 DLL's export table, then the x64 DLL's class factory, registration (the
# registry keys as `reg query` shows them), unregistration and a submit-pipe round trip with a mingw-built client.
# Usage: wine_dll_test.sh <x64 build folder> <x86 build folder>
set -euo pipefail
x64="$1"
x86="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Export table of the x86 DLL: the four names at ordinals 1 to 4, without stdcall decoration.
if [[ -f "$x86/WordlarkIme.dll" ]]; then
  table=$(i686-w64-mingw32-objdump -p "$x86/WordlarkIme.dll")
  grep -q "Ordinal Base.*1" <<<"$table" || fail "x86 ordinal base"
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | grep '\[' | tail -n +2 | awk '{print $NF}' | tr '\n' ' ')
  [[ "$exports" == "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ]] || fail "x86 exports: $exports"
  i686-w64-mingw32-objdump -f "$x86/WordlarkIme.dll" | grep -q "pei-i386" || fail "x86 DLL is not 32-bit"
fi

WINE=$(command -v wine64 || true)
[[ -z "$WINE" && -x /usr/lib/wine/wine64 ]] && WINE=/usr/lib/wine/wine64
if [[ -z "$WINE" ]]; then echo "wine64 is not installed"; exit 77; fi
WINESERVER=$(command -v wineserver || true)
[[ -z "$WINESERVER" && -x /usr/lib/wine/wineserver ]] && WINESERVER=/usr/lib/wine/wineserver

prefix=$(mktemp -d)
export WINEPREFIX="$prefix/wine" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all WINEARCH=win64
cleanup() { [[ -n "$WINESERVER" ]] && WINEPREFIX="$prefix/wine" "$WINESERVER" -k 2>/dev/null || true; rm -rf "$prefix"; }
trap cleanup EXIT
cp "$x64"/WordlarkIme.dll "$x64"/ime_wine_driver.exe "$x64"/ime_pipe_client.exe "$prefix/"
cd "$prefix"
run() { "$WINE" ./ime_wine_driver.exe "$@" 2>/dev/null | tr -d '\r'; }
wreg() { "$WINE" reg query "$@" 2>/dev/null | tr -d '\r'; }

expected_factory="wrong-class 0x80040111
wrong-class-out null
wrong-interface 0x80004002
unload-idle 0x00000000
class-object 0x00000000
unload-factory-alive 0x00000001
aggregation 0x80040110
create 0x00000000
service-edit-session 0x80004002
service-edit-session-out null
unload-locked 0x00000001
unload-unlocked 0x00000000"
[[ "$(run factory WordlarkIme.dll)" == "$expected_factory" ]] || fail "factory: $(run factory WordlarkIme.dll)"

clsid='{6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}'
for round in 1 2; do  # registering twice gives the same keys
  [[ "$(run register WordlarkIme.dll)" == "register 0x00000000" ]] || fail "register"
done
inproc=$(wreg "HKLM\\Software\\Classes\\CLSID\\$clsid\\InprocServer32")
grep -q 'ThreadingModel *REG_SZ *Apartment' <<<"$inproc" || fail "ThreadingModel: $inproc"
grep -qi "(Default) *REG_SZ *.*\\\\WordlarkIme.dll" <<<"$inproc" || fail "InprocServer32 path: $inproc"
for category in '{34745C63-B2F0-4784-8B67-5E12C8701A31}' '{13A016DF-560B-46CD-947A-4C3AF1E0E35D}' '{25504FB4-7BAB-4BC1-9C69-CF81890F0EF5}'; do
  wreg "HKLM\\Software\\Microsoft\\CTF\\TIP\\$clsid\\Category\\Category\\$category\\$clsid" >/dev/null || fail "category $category"
done
wreg "HKLM\\Software\\Microsoft\\CTF\\TIP\\$clsid\\LanguageProfile\\0x00000804\\{9B5F5E04-23F6-47DA-9A26-D221F6C3F02E}" >/dev/null || fail "language profile"

[[ "$(run unregister WordlarkIme.dll)" == "unregister 0x00000000" ]] || fail "unregister"
if wreg "HKLM\\Software\\Classes\\CLSID\\$clsid" >/dev/null; then fail "class key left after unregister"; fi
if wreg "HKLM\\Software\\Microsoft\\CTF\\TIP\\$clsid" >/dev/null; then fail "TIP key left after unregister"; fi
# Unregistering again still runs every stage (what TSF answers for a profile it no longer knows is its own).
[[ "$(run unregister WordlarkIme.dll)" == unregister\ 0x* ]] || fail "second unregister"

# Round trip: nothing has the focus in the driver, so the service refuses with E_FAIL through the whole road:
# pipe, message window, service thread, answer.
out=$(run roundtrip WordlarkIme.dll ime_pipe_client.exe abc hello)
grep -qx '{"type":"submitResult","protocolVersion":1,"sessionId":"abc","status":"rejected","errorCode":"hresult:0x80004005"}' <<<"$out" || fail "round trip: $out"
grep -qx 'client-exit 0' <<<"$out" || fail "client: $out"
grep -qx 'unload-after 0x00000000' <<<"$out" || fail "unload after deactivation: $out"
# With a focused document the text lands at its selection and the caret ends after it.
out=$(run commit WordlarkIme.dll ime_pipe_client.exe s2 hello)
grep -qx '{"type":"submitResult","protocolVersion":1,"sessionId":"s2","status":"committed","errorCode":null}' <<<"$out" || fail "commit: $out"
grep -qx 'document ahellob' <<<"$out" || fail "document: $out"
grep -qx 'selection 6 6' <<<"$out" || fail "selection: $out"
echo "ok"
