-- Run by ardour7-lua (see scripts/check-transmitter-in-ardour.sh): an empty session on the Dummy
-- backend at 48 kHz, 120 beats a minute, with one MIDI track, saved so that a region can be
-- written into it before play-region.lua loads it again.
--   arg: SESSION_DIR TRACK_NAME
local dir, name = arg[1], arg[2]

AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:set_sample_rate (48000)
AudioEngine:set_buffer_size (1024)
local session = create_session (dir, "check", 48000)
assert (session, "no session")
ARDOUR.LuaAPI.usleep (500000) -- let the engine settle: adding tracks at once sometimes meets ports it is still making

local map = Temporal.TempoMap.write_copy ()
map:set_tempo (Temporal.Tempo (120, 120, 4), Temporal.timepos_t (0))
Temporal.TempoMap.update (map)

local midi = ARDOUR.DataType ("midi")
session:new_midi_track (ARDOUR.ChanCount (midi, 1), ARDOUR.ChanCount (midi, 1), true, ARDOUR.PluginInfo (),
                        nil, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
session:save_state ("", false, false, false, false, false)
close_session ()
