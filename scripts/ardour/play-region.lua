-- Run by ardour7-lua (see scripts/check-transmitter-in-ardour.sh): loads the session that
-- place-region.py put a MIDI region into, checks that Ardour sees the region's notes, puts Keyferry
-- Transmitter on the track, starts LISTENER (a shell command) and rolls the transport from the start
-- for SECONDS. With ANSWERER (a shell command) it also makes a second MIDI track, "Answer", with
-- Keyferry Receiver and then a second Keyferry Transmitter that publishes what the receiver plays,
-- and starts ANSWERER beside the listener.
--   arg: SESSION_DIR TRACK_NAME NOTES SECONDS LISTENER [ANSWERER]
local dir, name, notes, seconds, listener, answerer = arg[1], arg[2], tonumber (arg[3]), tonumber (arg[4]), arg[5], arg[6]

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

if answerer then
	local midi = ARDOUR.DataType ("midi")
	local answer = session:new_midi_track (ARDOUR.ChanCount (midi, 1), ARDOUR.ChanCount (midi, 1), true, ARDOUR.PluginInfo (),
	                                       nil, nil, 1, "Answer", ARDOUR.PresentationInfo.max_order,
	                                       ARDOUR.TrackMode.Normal, true, false):front ()
	local after = ARDOUR.LuaAPI.new_plugin (session, "Keyferry Transmitter", ARDOUR.PluginType.VST3, "")
	answer:add_processor_by_index (after, 0, nil, true)
	ARDOUR.LuaAPI.usleep (500000) -- the second transmitter settles on number 2 before the receiver comes
	local receiver = ARDOUR.LuaAPI.new_plugin (session, "Keyferry Receiver", ARDOUR.PluginType.VST3, "")
	assert (not receiver:isnil (), "no Keyferry Receiver (scan the bundle first)")
	answer:add_processor_by_index (receiver, 0, nil, true)
	ARDOUR.LuaAPI.usleep (500000)
	os.execute (answerer .. " &")
end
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
