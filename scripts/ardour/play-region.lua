-- Run by ardour7-lua (see scripts/check-transmitter-in-ardour.sh): loads the session that
-- place-region.py put a MIDI region into, checks that Ardour sees the region's notes, puts Keyferry
-- Transmitter on the track, starts LISTENER (a shell command) and rolls the transport from the start
-- for SECONDS.
--   arg: SESSION_DIR TRACK_NAME NOTES SECONDS LISTENER
local dir, name, notes, seconds, listener = arg[1], arg[2], tonumber (arg[3]), tonumber (arg[4]), arg[5]

AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:set_sample_rate (48000)
AudioEngine:set_buffer_size (1024)
local session = load_session (dir, "check")
assert (session, "cannot load the session")
ARDOUR.LuaAPI.usleep (500000)

local track = session:route_by_name (name):to_track ()
assert (not track:isnil (), "no track " .. name)
local region, count = nil, 0
for r in track:playlist ():region_list ():iter () do
	region, count = r:to_midiregion (), count + 1
end
assert (count == 1, "the playlist holds " .. count .. " regions, not 1")
local heard = 0
for _ in ARDOUR.LuaAPI.note_list (region:model ()):iter () do heard = heard + 1 end
print ("region " .. region:name () .. " at " .. region:position ():samples () .. " with " .. heard .. " notes")
assert (heard == notes, "Ardour read " .. heard .. " notes of " .. notes)

local transmitter = ARDOUR.LuaAPI.new_plugin (session, "Keyferry Transmitter", ARDOUR.PluginType.VST3, "")
assert (not transmitter:isnil (), "no Keyferry Transmitter (scan the bundle first)")
track:add_processor_by_index (transmitter, 0, nil, true)
-- Ardour deactivates and reactivates a plug-in while it configures the insert, and the transmitter
-- lets its number go and claims it again each time: a listener starts once that has settled.
ARDOUR.LuaAPI.usleep (500000)
os.execute (listener .. " &")
ARDOUR.LuaAPI.usleep (500000)

session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (500000)
session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (500000)
print ("rolling:", session:transport_rolling (), "at", session:transport_sample ())
ARDOUR.LuaAPI.usleep (math.floor (seconds * 1000000))
session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (500000)
close_session ()
