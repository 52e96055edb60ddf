# The tests that ThreadSanitizer runs: those that start a thread (std::thread, a thread pool, the
# host's job system, the emulated device's blocks, also in a child process) or hand work to the
# test pool's threads. Every other test runs on the calling thread alone and cannot race; the
# release and ASan presets run them all.
#
# Per test program: the test files that hold them (the ThreadSanitizer build compiles only
# these) and a GoogleTest filter that selects them. The optimised build keeps both true: its
# test programs carry a thread census (tests/support/census) that fails a program when a test
# starts a thread and is not selected here or its file is not listed (and notes a selected test
# that started none).

# The renders and stages on the test pool, the thread-count and row-order tests, the tables and
# caches built from several threads, the run's memo asked from several threads, and the tests on
# the driver records, whose CPU references the test pool renders when a test is the first of its
# run to need one (so all of them).
set(HELIO_THREADED_TEST_FILES_helio_model_tests
  aurora_test.cpp cloud_shading_lanes_test.cpp cloud_shading_test.cpp cloud_stage_test.cpp
  density_test.cpp discs_test.cpp ground_test.cpp lightning_channel_test.cpp lightning_test.cpp
  ms_table_file_test.cpp render_test.cpp row_order_test.cpp run_memo_test.cpp shafts_test.cpp
  sky_image_io_test.cpp sky_rows_test.cpp sky_tables_test.cpp stars_test.cpp thick_sheet_test.cpp)
string(JOIN ":" HELIO_THREADED_TESTS_helio_model_tests
  AuroraStage.*
  CloudStageRenderTest.*
  CloudStageTest.BufferSizesOfBothPaths
  DrawLightningChannel.InTheRenderOverTheClouds
  DrawPointStars.NothingLandsOnTheGroundRows
  EncodeHdr.ParallelBandsGiveTheSerialBytes
  FillSkyViewTable.*
  GroundStage.*
  Haze/MsTableTest.*
  Lights/SkyViewRowTest.*
  LightningInTheRender.*
  MsTable.*
  MsTableCache.*
  MsTableFile.*
  RenderCloudRowCpu.ParallelRowsMatchSerialRows
  RenderSkyImage.AbsurdSheetSettingsRenderAFiniteImage
  RenderSkyImage.BadSkyAnglesNeverFault
  RenderSkyImage.ClearSkyPixelsAndHdrBytesArePinned
  RenderSkyImage.ConcurrentRendersShareTheCatalogueAndAgree
  RenderSkyImage.GroundDisabledLeavesExactZeros
  RenderSkyImage.MoonOfPhaseZeroIsNotDrawn
  RenderSkyImage.NaNSettingsRenderAFiniteImage
  RenderSkyImage.PointStarsOnlyWithoutAUsableMapAndWithPositiveBrightness
  RenderSkyImage.ReusesAndResizesAnImageGivenAgain
  RenderSkyImage.SheetsGiveTheSameImageOnOneAndEightThreads
  RenderSkyImage.SingleRowStarMapRendersWithoutReadingOutside
  RenderSkyImage.SizeRules
  RenderSkyImage.StagesRunInTheirOrder
  RenderSkyImage.StarFieldTurnsWithSiderealTimeAndRotation
  RenderSkyImage/NonFiniteAndExtremeDirections.*
  RenderedSky.*
  RowQueue.*
  RunMemoTest.StageTwoTakesTheTableItComputes
  RunMemoTest.ThreadsAskingForOneNewResultTogetherComputeItOnce
  Settings/BadInputTest.*
  SkyRadiance.ScalesLinearlyWithTheLightIntensity
  SkyRadiance.TheTableAddsMultipleScattering
  SkyViewPhysics.*
  StarCatalogue.ConcurrentFirstUsersShareOneCompleteCatalogue
  ThickSheet.DrawnOverTheStreakSheetInTheRender
  ThickSheetDimming.*
  # On the driver records.
  BoltLightAt.AgreesWithTheReferenceOnTheStagesRecords
  CloudDensityTest.AgreesWithTheReferenceOnTheStagesRecords
  IsaRecords/CloudShadingLanesDriverTest.*
  MarchLightShafts.AgreesWithTheReferenceOnTheStagesRecords
  MarchRainShafts.AgreesWithTheReferenceOnTheStagesRecords
  Records/CloudShadingScalarDriverTest.*
  ShadeCloudSample.AgreesWithTheReferenceOnTheStagesRecords)

# The job system's workers; the host program renders on its job system and, for the colour
# queries, on threads of its own (HelioscapeHost runs it as a child process).
set(HELIO_THREADED_TEST_FILES_helio_host_tests host_cli_test.cpp job_system_test.cpp)
string(JOIN ":" HELIO_THREADED_TESTS_helio_host_tests
  HelioscapeHost.ExportsThroughTheButtons
  HelioscapeHost.RendersByColourQueries
  HelioscapeHost.ExportSettingsCountUnlessTheirOptionIsGiven
  HelioscapeHost.NotesArePrintedOnceBeforeRendering
  HelioscapeHost.TheLastFrameOfARangeWithASingleFrameGetsAGermanNote
  HelioscapeHost.OldMacParameterFileWithCommentsExports
  HelioscapeHost.FailedWritesGiveTheSystemsReason
  HelioscapeHost.RenderWritesTheHdrAndPngPairSideBySide
  HelioscapeHost.PluginLinesReachTheTerminalEscaped
  HelioscapeHost.RepeatedOptionsTakeTheirLastValue
  HelioscapeHost.FramesAtTheInt32LimitsNameTheirOwnFiles
  HelioscapeHost.StatusLineIsErasedBeforeEveryConsoleLine
  HelioscapeHost.StatusLineIsLeftOutWithoutATerminal
  JobSystem.SpreadsWorkOverWorkers
  JobSystem.ConcurrentAndNestedLoopsComplete
  # The loops with workers; the first three cases have none.
  Ranges/JobSystemLoop.RunsEveryIndexExactlyOnce/3
  Ranges/JobSystemLoop.RunsEveryIndexExactlyOnce/4
  Ranges/JobSystemLoop.RunsEveryIndexExactlyOnce/5
  Ranges/JobSystemLoop.RunsEveryIndexExactlyOnce/6)

# The renders through the stand-in host's job system or the test pool (the shader's, the
# export's, the GPU binding's and the map reductions), the host's parallel loop, and the readers
# and binders on threads of their own.
set(HELIO_THREADED_TEST_FILES_helio_plugin_tests
  gpu_binding_test.cpp hdr_export_test.cpp helioscape_shader_test.cpp host_ops_test.cpp
  moon_star_maps_test.cpp)
string(JOIN ":" HELIO_THREADED_TESTS_helio_plugin_tests
  CrowdedSkyShader.*
  GpuBindingTest.FirstRendersOfSeveralThreadsBindOnce
  GpuBindingTest.RendersOfTwoThreadsRunOneAfterTheOther
  GpuCloudRenderTest.*
  HdrExport.ContainerLostInTheMiddleOfARangeEndsItWithAnEmptyMessage
  HdrExport.CurrentFrameIsReadBackByAnIndependentReader
  HdrExport.CurrentFrameOfOneAndAHalfSecondsAt25Fps
  HdrExport.DaySkyFileIsPinned
  HdrExport.EscapeAfterSomeFramesKeepsThemAndCancelsQuietly
  HdrExport.FailuresOnTheThirdFrameKeepTheFirstTwo
  HdrExport.FileThatCannotBeOpenedOnTheThirdFrame
  HdrExport.FramesAtTheInt32LimitsNameTheirOwnFiles
  HdrExport.NegativeFrame
  HdrExport.RenderOutOfMemoryShowsItsMessageAndWritesNothing
  HdrExport.ReversedRangeRunsUpwardsWithStatusAndPercent
  HdrExportDeathTest.GermanTexts
  HostOps.ParallelFor*
  SkyMapsTest.EachPathLoadsOnceUntilAnotherIsAsked
  SkyMapsTest.FullSizeStarMapLoadsHalvedAndReducesToTheSkyWidth
  SkyMapsTest.OutOfMemoryForAReductionKeepsTheFullMapForTheNextCall
  SkyMapsTest.ParallelReductionMatchesTheSerialOne
  SkyMapsTest.StarReductionIsTheNarrowestPowerOfTwoNotBelowTheSky
  SkyMapsTest.StarReductionOfTheBrightestRadianceTexelsStaysFinite
  SkyShader.ChangedPassAtACachedTimeReplacesThatEntry
  SkyShader.DenominatorZeroRendersForTimeZero
  SkyShader.FailedRenderAfterASuccessKeepsAnswering
  SkyShader.FourTimesKeepTheNewestThree
  SkyShader.IdenticalPassesRenderOnce
  SkyShader.SampleTimeMatchesWithinOneMicrosecond)

# Renders from two threads at once, and the CPU references rendered on the test pool.
set(HELIO_THREADED_TEST_FILES_helio_gpu_tests cloud_kernel_test.cpp helioscape_gpu_test.cpp)
string(JOIN ":" HELIO_THREADED_TESTS_helio_gpu_tests
  EmulatedGpu.ConcurrentRendersAreSerialised
  RealLibrary.RendersACloudyDriverRecordWithinTheDeviceBounds
  Records/CloudKernelMatchesCpu.*)

# The device kernel against CPU references rendered on the test pool; the arithmetic's own
# tests run on one thread.
set(HELIO_THREADED_TEST_FILES_helio_gpu_device_tests cloud_kernel_device_test.cpp)
string(JOIN ":" HELIO_THREADED_TESTS_helio_gpu_device_tests
  DriverRecords/CloudKernelInDeviceArithmetic.*
  CloudKernelInDeviceArithmeticBuild.DiffersFromTheCpuInTheLastBits
  CloudKernelInDeviceArithmeticFarFromZero.*)

option(HELIO_TSAN_THREADED_TESTS_ONLY
       "Under ThreadSanitizer, build and run only the tests that start threads" ON)

if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(HELIO_TSAN_BUILD ON)
else()
  set(HELIO_TSAN_BUILD OFF)
endif()

# The GoogleTest filter the tests of `target` run with: its selection under ThreadSanitizer,
# empty (every test) otherwise.
function(helio_threaded_tests_filter target out)
  if(HELIO_TSAN_BUILD AND HELIO_TSAN_THREADED_TESTS_ONLY)
    set(${out} "${HELIO_THREADED_TESTS_${target}}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Whether `target` is built and run at all: under ThreadSanitizer only with a selection, and
# then from its listed test files only (every source that is no *_test.cpp stays).
function(helio_threaded_tests_sources target out)
  if(NOT (HELIO_TSAN_BUILD AND HELIO_TSAN_THREADED_TESTS_ONLY))
    set(${out} ON PARENT_SCOPE)
    return()
  endif()
  if("${HELIO_THREADED_TESTS_${target}}" STREQUAL "")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    set(${out} OFF PARENT_SCOPE)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME)
    if(NOT name MATCHES "_test\\.cpp$" OR name IN_LIST HELIO_THREADED_TEST_FILES_${target})
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  set(${out} ON PARENT_SCOPE)
endfunction()

# The thread census (in the optimised build only: the sanitizers have their own
# pthread_create), and the preload library that counts the threads of the programs a test runs.
set(HELIO_THREAD_CENSUS_SOURCE ${PROJECT_SOURCE_DIR}/tests/support/census/thread_census.cpp)
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_library(helio_thread_census_preload MODULE ${HELIO_THREAD_CENSUS_SOURCE})
  target_compile_definitions(helio_thread_census_preload PRIVATE HELIO_THREAD_CENSUS_PRELOAD)
  target_link_libraries(helio_thread_census_preload PRIVATE ${CMAKE_DL_LIBS} helio_warnings)

  add_library(helio_thread_census OBJECT ${HELIO_THREAD_CENSUS_SOURCE})
  target_include_directories(helio_thread_census PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(helio_thread_census PRIVATE
    HELIO_THREAD_CENSUS_PRELOAD_LIBRARY="$<TARGET_FILE:helio_thread_census_preload>")
  target_link_libraries(helio_thread_census PRIVATE GTest::gtest helio_warnings)
  add_dependencies(helio_thread_census helio_thread_census_preload)
endif()

# The census in a test program, with the program's selection in a generated source of its own
# (a changed selection recompiles that file only).
function(helio_thread_census target)
  if(NOT TARGET helio_thread_census)
    return()
  endif()
  list(JOIN HELIO_THREADED_TEST_FILES_${target} ":" files)
  set(selection ${CMAKE_CURRENT_BINARY_DIR}/${target}_threaded_tests.cpp)
  file(GENERATE OUTPUT ${selection} CONTENT
"// Generated from cmake/HelioTestPrograms.cmake.
namespace helio::testing::census {
extern const char* const kProgram = \"${target}\";
extern const char* const kThreadedTests = \"${HELIO_THREADED_TESTS_${target}}\";
extern const char* const kThreadedTestFiles = \"${files}\";
}  // namespace helio::testing::census
")
  target_sources(${target} PRIVATE ${selection})
  set_source_files_properties(${selection} TARGET_DIRECTORY ${target} PROPERTIES
                              SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PRIVATE helio_thread_census ${CMAKE_DL_LIBS})
  # Libraries and modules reach the interposer through the program's dynamic symbols.
  target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=pthread_create")
endfunction()

# What every GoogleTest program of tests/ gets: the census in the optimised build, and under
# ThreadSanitizer its listed test files only. Sets `wanted` (whether the preset builds and runs
# it) and `filter` (the GoogleTest filter its tests run with, empty for all). Its test files are
# compiled together in batches (tests/CMakeLists.txt).
function(helio_test_program target wanted filter)
  helio_thread_census(${target})
  helio_threaded_tests_sources(${target} w)
  helio_threaded_tests_filter(${target} f)
  set(${wanted} ${w} PARENT_SCOPE)
  set(${filter} "${f}" PARENT_SCOPE)
endfunction()
