// The client library: connection, typed calls, capture, text forms.
#pragma once

#include "client/board_client.hpp"
#include "client/capture.hpp"
#include "client/commands.hpp"
#include "client/connection.hpp"
#include "client/error.hpp"
#include "client/format.hpp"
#include "client/samples.hpp"
#include "client/wave_plot.hpp"
