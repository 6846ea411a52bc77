// The emergency stop: one stored switch (the settings row "emergency_stop") that halts every
// real delivery until the user clears it. Being stored, it outlives a crash or a restart. The
// decision section reads it fresh before every delivery and a form re-reads it right before its
// final press; a process-wide mirror serves the frequent polls of the runners' loops.
#pragma once

namespace voramo::models {
class Session;
}

namespace voramo::emergency {

// The refusal of every real send while the stop is on.
inline constexpr const char* STOPPED_TEXT = "緊急停止中です。システム設定で解除してから実行してください。";

// The stored switch, read now (the mirror is brought up to date with it).
bool engaged(models::Session& s);
// The same in a session of its own; for threads that hold no transaction.
bool engaged();
// The switch as this process last wrote or read it: for polling loops, never for a decision.
bool engaged_now();
// Stores the switch on or off (does not commit).
void engage(models::Session& s);
void release(models::Session& s);

}  // namespace voramo::emergency
