// The operator's message boxes of the panels: modal, an icon and an Ok
// button, the text after a line break. A hook, when set, receives the boxes
// instead (tests, and front ends that show messages their own way).
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace panels
{

enum class MsgKind { Fail, Success, Warning };

void show_msgbox(QWidget *parent, MsgKind kind, const QString &text);

using MsgHook = std::function<void(MsgKind kind, const QString &text)>;
// Replaces the boxes by `hook`; an empty hook shows them again. Returns the
// previous hook.
MsgHook set_msgbox_hook(MsgHook hook);

// A question with Yes and No over `parent`, No the default; true for Yes.
// A hook, when set, answers instead.
bool confirm(QWidget *parent, const QString &text);
using ConfirmHook = std::function<bool(const QString &text)>;
ConfirmHook set_confirm_hook(ConfirmHook hook);

} // namespace panels
