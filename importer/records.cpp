/*
 * Holds the printed name of each ZARN layer type, so that a layer's type code picks its name from
 * the table directly.
 */
#include "records.h"

// The entries follow LayerTypeCode order. For example, code 2 (ZARN_PoolingLayer) reads entry 2,
// so a new code needs its name at the same position.
const char* const layerTypeNames[kLayerTypeCount] = {
    "ZARN_DataLayer           ", "ZARN_ConvolutionLayer    ", "ZARN_PoolingLayer        ",
    "ZARN_ReLULayer           ", "ZARN_PReLULayer          ", "ZARN_EltWiseLayer        ",
    "ZARN_InnerProductLayer   ", "ZARN_SoftMaxLayer        ", "ZARN_BatchNormLayer      ",
    "ZARN_BiasLayer           ", "ZARN_ScaleLayer          ", "ZARN_Deconv2DLayer       ",
    "ZARN_ConcatLayer         ", "ZARN_SplitLayer          ", "ZARN_SliceLayer          ",
    "ZARN_CropLayer           ", "ZARN_FlatternLayer       ", "ZARN_DropOutLayer        ",
    "ZARN_ArgMaxLayer         ",
};
