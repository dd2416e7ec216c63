// The client library: connection, typed calls, capture, text forms.
#pragma once

#include "client/board_client.hpp"
#include "client/capture.hpp"
#include "client/capture_files.hpp"
#include "client/commands.hpp"
#include "client/connection.hpp"
#include "client/error.hpp"
#include "client/format.hpp"
#include "client/names.hpp"
#include "client/npy.hpp"
#include "client/output.hpp"
#include "client/pipeline.hpp"
#include "client/samples.hpp"
#include "client/values.hpp"
#include "client/wave_plot.hpp"
