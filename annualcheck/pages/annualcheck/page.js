// Shared by the tool's pages: calls into the script object and the error display.
function call(name) {
    if (window.obj_web_view && obj_web_view[name]) return obj_web_view[name]();
    return null;
}
function fill(id, name) {
    var e = document.getElementById(id);
    var v = call(name);
    if (e && v !== null) e.textContent = v;
}
// Called by the dialog when it shows the error page.
function SetErrorCode(a, b) {
    var e = document.getElementById('err');
    if (!e) return;
    var code = call('GetErrCode'), msg = call('GetErrMsg');
    e.textContent = (msg ? msg : '年检未能完成') + (code ? ' [' + code + ']' : '');
}
