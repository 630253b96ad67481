# The real-time tests: their result depends on the clock as well as on the code (audio played or
# captured at its real pace against a deadline, a process killed at a moment). Their label is their
# suite's with "-realtime" added (gui-realtime), so `ctest -L gui` and `ctest -L realtime` both
# select them, and `make test` runs one that fails once more, naming it on a line "rerun: ...". Every other test must pass on its one run. Full gtest names; `Suite.*` takes a
# whole suite. A name here that no test has selects nothing: keep the list in step with renames.
set(FENDRA_REALTIME_TESTS
    # PulseAudio playback and capture against the real-time clock
    AudioCapture.SyntheticSineIsPacedAndStamped
    AudioCaptureMedia.SineSourceStampedNearNow
    AudioCaptureMedia.SystemAudioHearsAToneIntoTheSink
    AudioCaptureMedia.PipeSourceCarriesEspeakSpeech
    AudioCaptureMedia.PipeSourceStampedByArrivalAfterAPause
    MicrophoneRecordingMedia.RecordsTheSineIntoAnAacFileWithItsEventsInOrder
    CameraRecordingMedia.RecordsCameraAndMicrophoneIntoAMovie
    PreviewPlaybackMedia.NullSinkRecordingMatchesTheOfflineRender
    PreviewPumpMedia.DrawsTheFramesTheAudioClockAsksFor
    PreviewPumpMedia.BackgroundSlowAndZoomedSessions
    OverlayProgramGui.APageOfTheProgramPlaysPausesSeeksAndExpandsThePreview
    ScreenRecordingGui.FiveSecondsOfADisplayWithMicrophoneAndSystemAudio
    All/RecordingSyncGui.*
    RecordingInvokeGui.ListStartStopAndLoadTheAssets
    RecordingInvokeGui.CameraListStartStopWithTheSyntheticCamera
    # a grab slowed on purpose against a 20 fps clock
    ScreenSource.APictureGoesOnTheTickNearestItsGrab
    # a process killed or cancelled at a moment
    RecordingInvokeGui.AKilledCoreKeepsWhatItCaptured
    All/RecordingKillGui.*
    InvokeMedia.KilledCoreTakesItsFfmpegAlongAndItsTemporariesAreSwept
    SnippetMedia.CancelKillsFfmpegPromptly
    DenoiseMedia.CancelBeforeAndDuringTheRun
    Process.CancelKillsASleepingChildQuickly
)
